#pragma once

#include "support/gobject_ptr.hpp"

#include <chrono>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Whether a failed main-frame load means the front end could not be reached (no network, the
// server refused or did not answer, a name that does not resolve). A navigation that was
// cancelled, replaced by another one, turned into a download or refused by policy is not.
bool is_unreachable_failure(const GError* error);

// Watches one web view's main-frame loads. When the front end cannot be reached it shows the
// offline page instead of WebKit's error text and tries again: on a timer with backoff, when
// the network comes back, and when the user presses Retry. The first load that commits
// anything else ends it. UI thread only.
class OfflinePageWatcher {
public:
    OfflinePageWatcher(WebKitWebView* view, std::string product, std::string front_end_url);
    ~OfflinePageWatcher();
    OfflinePageWatcher(const OfflinePageWatcher&) = delete;
    OfflinePageWatcher& operator=(const OfflinePageWatcher&) = delete;

    bool is_showing() const { return !m_failed_uri.empty(); }

private:
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* uri, GError* error,
                                   gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_network_changed(GNetworkMonitor* monitor, gboolean available, gpointer self);
    static void serve(WebKitURISchemeRequest* request, gpointer);
    static void register_scheme(WebKitWebContext* context);

    enum class Trigger { Timer, Network, User };
    void retry(Trigger trigger);
    // Follows the network's availability from now on (once the front end could not be reached).
    void watch_network();
    void cancel_timer();
    std::string render() const;

    GObjectPtr<WebKitWebView> m_view;
    std::string m_product;
    std::string m_front_end_url;
    std::string m_failed_uri; // empty while the front end is shown
    std::string m_reason;
    unsigned m_attempt = 0;
    guint m_timer = 0;
    std::chrono::steady_clock::time_point m_next_attempt;
    bool m_network_available = true;
    bool m_watching_network = false;
    SignalConnection m_failed_signal;
    SignalConnection m_changed_signal;
    SignalConnection m_policy_signal;
    SignalConnection m_network_signal;
};

} // namespace tessalune::shell
