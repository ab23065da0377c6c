#pragma once

#include "support/gobject_ptr.hpp"
#include "tab/crash_guard.hpp"

#include <functional>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Brings the front end back when the web process behind a web view ends (a crash, the memory
// limit): one Warn line with the reason, then the front end is loaded again, later each time
// while the ends keep coming. When the process keeps ending (tab::CrashLoopGuard), the view
// shows the stopped page instead, and nothing starts the page again by itself: only the stopped
// page's Reload link loads the front end. UI thread only.
class CrashRecovery {
public:
    // page_gone runs first on every end, so the window stops treating the dead document as
    // the front end: events wait until a new one commits.
    CrashRecovery(WebKitWebView* view, std::string front_end_url, std::function<void()> page_gone);
    ~CrashRecovery();
    CrashRecovery(const CrashRecovery&) = delete;
    CrashRecovery& operator=(const CrashRecovery&) = delete;

private:
    static gboolean on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                  gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    void cancel_reload();

    GObjectPtr<WebKitWebView> m_view;
    std::string m_front_end_url;
    std::function<void()> m_page_gone;
    tab::CrashLoopGuard m_guard;
    guint m_reload_timer = 0; // a reload waiting out its back-off
    SignalConnection m_terminated_signal;
    SignalConnection m_policy_signal;
};

} // namespace tessalune::shell
