#include "shell/crash_recovery.hpp"

#include "shell/offline_page.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>

namespace tessalune::shell {

namespace {

std::string_view reason_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "it exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "it was terminated";
    }
    return "unknown reason";
}

} // namespace

CrashRecovery::CrashRecovery(WebKitWebView* view, std::string front_end_url, std::function<void()> page_gone)
    : m_view(retain(view)), m_front_end_url(std::move(front_end_url)), m_page_gone(std::move(page_gone)) {
    m_terminated_signal = SignalConnection(
        view, g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this));
    m_policy_signal =
        SignalConnection(view, g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this));
}

gboolean CrashRecovery::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
    return guard_callback("The end of the page's web process", gboolean{FALSE}, [&]() -> gboolean {
        auto& recovery = *static_cast<CrashRecovery*>(self);
        recovery.m_page_gone();
        if (recovery.m_guard.record(tab::CrashLoopGuard::Clock::now()) ==
            tab::CrashLoopGuard::Response::Stop) {
            logging::warn(
                logging::Target::Desktop,
                fmt::format("The page's web process ended ({}), more than {} times within a minute; "
                            "showing the stopped page",
                            reason_text(reason), tab::CrashLoopGuard::kMaxReloads));
            webkit_web_view_load_uri(recovery.m_view.get(), std::string(kStoppedPageUri).c_str());
            return TRUE;
        }
        logging::warn(logging::Target::Desktop,
                      fmt::format("The page's web process ended ({}); loading the front end again",
                                  reason_text(reason)));
        webkit_web_view_load_uri(recovery.m_view.get(), recovery.m_front_end_url.c_str());
        return TRUE;
    });
}

gboolean CrashRecovery::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("A stopped page decision", gboolean{FALSE}, [&]() -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != kStoppedPageReloadUri) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        auto& recovery = *static_cast<CrashRecovery*>(self);
        recovery.m_guard.reset();
        logging::info(logging::Target::Desktop,
                      "Loading the front end again (as asked from the stopped page)");
        webkit_web_view_load_uri(recovery.m_view.get(), recovery.m_front_end_url.c_str());
        return TRUE;
    });
}

} // namespace tessalune::shell
