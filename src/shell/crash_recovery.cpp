/*
 * Answers each end of the page's web process by asking the crash guard what to do, then leaves the
 * view as it is, loads the stopped page, or loads the front end at once or after a delay. A second
 * handler watches the view's navigations for the stopped page's reload address and turns that one
 * into a fresh load with the guard reset. Both handlers first cancel a reload that is still
 * waiting, so at most one timer is pending. The timer id is zero whenever none is.
 */
#include "shell/crash_recovery.hpp"

#include "shell/offline_page.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <chrono>
#include <fmt/format.h>
#include <utility>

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
    // Reached only for a value outside the cases above, as a C enumeration can carry one.
    return "unknown reason";
}

// Whole hours read as hours: 120 minutes gives "2 hours", while 90 gives "90 minutes".
std::string span_text(std::chrono::minutes span) {
    return span.count() % 60 == 0 ? fmt::format("{} hours", span.count() / 60)
                                  : fmt::format("{} minutes", span.count());
}

} // namespace

// The signals carry a plain pointer to this object, so it has to stay at one address while they
// are connected.
CrashRecovery::CrashRecovery(WebKitWebView* view, std::string front_end_url, std::function<void()> page_gone)
    : m_view(retain(view)), m_front_end_url(std::move(front_end_url)), m_page_gone(std::move(page_gone)) {
    m_terminated_signal = SignalConnection(
        view, g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this));
    m_policy_signal =
        SignalConnection(view, g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this));
}

// The waiting timer holds a plain pointer to this object and would fire into freed memory if it
// were left running.
CrashRecovery::~CrashRecovery() {
    cancel_reload();
}

void CrashRecovery::cancel_reload() {
    if (m_reload_timer != 0) {
        // The id is cleared as the source is removed, so a second call finds zero and does
        // nothing.
        g_source_remove(std::exchange(m_reload_timer, 0U));
    }
}

gboolean CrashRecovery::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
    return guard_callback("The end of the page's web process", gboolean{FALSE}, [&]() -> gboolean {
        auto& recovery = *static_cast<CrashRecovery*>(self);
        recovery.m_page_gone();
        // Without this, a second end during the wait would overwrite the timer's id, and the older
        // reload could no longer be cancelled.
        recovery.cancel_reload();
        const auto decision = recovery.m_guard.record(tab::CrashLoopGuard::Clock::now());
        switch (decision.response) {
        case tab::CrashLoopGuard::Response::Stopped:
            logging::warn(
                logging::Target::Desktop,
                fmt::format("The page's web process ended ({}); the page stays stopped until the user "
                            "reloads it",
                            reason_text(reason)));
            return TRUE;
        case tab::CrashLoopGuard::Response::Stop:
            logging::warn(logging::Target::Desktop,
                          fmt::format("The page's web process ended ({}), more than {} times within {}; "
                                      "showing the stopped page",
                                      reason_text(reason), decision.limit.reloads,
                                      span_text(decision.limit.within)));
            webkit_web_view_load_uri(recovery.m_view.get(), std::string(kStoppedPageUri).c_str());
            return TRUE;
        case tab::CrashLoopGuard::Response::Reload:
            break;
        }
        // Rounded up, so a short delay never becomes an immediate load: 1 ms waits 1 s and 1500 ms
        // waits 2 s.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(decision.delay).count();
        if (seconds == 0) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("The page's web process ended ({}); loading the front end again",
                                      reason_text(reason)));
            webkit_web_view_load_uri(recovery.m_view.get(), recovery.m_front_end_url.c_str());
            return TRUE;
        }
        logging::warn(logging::Target::Desktop,
                      fmt::format("The page's web process ended ({}); loading the front end again in {} s",
                                  reason_text(reason), seconds));
        recovery.m_reload_timer = g_timeout_add_seconds(
            static_cast<guint>(seconds),
            [](gpointer data) -> gboolean {
                guard_callback("A reload after the web process ended", [&] {
                    auto& later = *static_cast<CrashRecovery*>(data);
                    // Returning G_SOURCE_REMOVE destroys this source, so its id is forgotten
                    // first; a later cancel would otherwise try to remove a source that is gone.
                    later.m_reload_timer = 0;
                    webkit_web_view_load_uri(later.m_view.get(), later.m_front_end_url.c_str());
                });
                return G_SOURCE_REMOVE;
            },
            &recovery);
        return TRUE;
    });
}

gboolean CrashRecovery::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("A stopped page decision", gboolean{FALSE}, [&]() -> gboolean {
        // Response decisions are of another type, which the cast below does not fit.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != kStoppedPageReloadUri) {
            // FALSE leaves the decision to other handlers and the engine's default.
            return FALSE;
        }
        // The address is only a request to reload, so its own navigation is dropped before the
        // front end is loaded in its place.
        webkit_policy_decision_ignore(decision);
        auto& recovery = *static_cast<CrashRecovery*>(self);
        recovery.cancel_reload();
        recovery.m_guard.reset();
        logging::info(logging::Target::Desktop,
                      "Loading the front end again (as asked from the stopped page)");
        webkit_web_view_load_uri(recovery.m_view.get(), recovery.m_front_end_url.c_str());
        return TRUE;
    });
}

} // namespace tessalune::shell
