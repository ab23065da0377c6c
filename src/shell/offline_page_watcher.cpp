#include "shell/offline_page_watcher.hpp"

#include "assets/assets.hpp"
#include "config/app_config.hpp"
#include "shell/offline_page.hpp"
#include "shell/scheme_request.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"

#include <fmt/format.h>

namespace tessalune::shell {

namespace {

// The watcher of each web view, for the scheme handler, which WebKit registers per context.
constexpr const char* kWatcherKey = "tessalune-offline-page-watcher";

void finish(WebKitURISchemeRequest* request, std::string body, const char* content_type) {
    finish_scheme_request(request,
                          SchemeResponse{std::move(body),
                                         content_type,
                                         {{"Content-Security-Policy", std::string(kOfflinePagePolicy)},
                                          {"Cache-Control", "no-store"}}});
}

bool same_origin(std::string_view a, std::string_view b) {
    const auto origin = origin_of(a);
    return !origin.empty() && origin == origin_of(b);
}

} // namespace

bool is_unreachable_failure(const GError* error) {
    if (error == nullptr) {
        return false;
    }
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        return error->code != WEBKIT_NETWORK_ERROR_CANCELLED &&
               error->code != WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL &&
               error->code != WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST;
    }
    // A download, a response the shell refused, a port WebKit blocks, a plug-in: the load ended
    // on purpose.
    if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR) {
        return false;
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return false;
    }
    // The rest come from the network stack: refused or reset connections, timeouts, names that
    // do not resolve, TLS that cannot be set up.
    return true;
}

void OfflinePageWatcher::register_scheme(WebKitWebContext* context) {
    if (g_object_get_data(G_OBJECT(context), kWatcherKey) != nullptr) {
        return;
    }
    g_object_set_data(G_OBJECT(context), kWatcherKey, GINT_TO_POINTER(1));
    const std::string scheme(kOfflinePageScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &OfflinePageWatcher::serve, nullptr,
                                           nullptr);
    // Only the offline page itself may show or link to its own resources: the front end can
    // neither frame it nor navigate to it.
    webkit_security_manager_register_uri_scheme_as_display_isolated(
        webkit_web_context_get_security_manager(context), scheme.c_str());
}

OfflinePageWatcher::OfflinePageWatcher(WebKitWebView* view, std::string product, std::string front_end_url)
    : m_view(retain(view)), m_product(std::move(product)), m_front_end_url(std::move(front_end_url)) {
    register_scheme(webkit_web_view_get_context(view));
    g_object_set_data(G_OBJECT(view), kWatcherKey, this);
    m_failed_signal =
        SignalConnection(view, g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this));
    m_changed_signal =
        SignalConnection(view, g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this));
    m_policy_signal =
        SignalConnection(view, g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this));
}

void OfflinePageWatcher::watch_network() {
    if (m_watching_network) {
        return;
    }
    // Only from the first failure on: the default monitor is made on first use, and where
    // NetworkManager runs that takes synchronous calls on the system bus, which the start of
    // a program whose front end loads has no use for.
    m_watching_network = true;
    auto* monitor = g_network_monitor_get_default();
    m_network_available = g_network_monitor_get_network_available(monitor);
    m_network_signal = SignalConnection(
        monitor, g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), this));
}

OfflinePageWatcher::~OfflinePageWatcher() {
    cancel_timer();
    g_object_set_data(G_OBJECT(m_view.get()), kWatcherKey, nullptr);
}

void OfflinePageWatcher::cancel_timer() {
    if (m_timer != 0) {
        g_source_remove(m_timer);
        m_timer = 0;
    }
}

gboolean OfflinePageWatcher::on_load_failed(WebKitWebView* view, WebKitLoadEvent, const char* uri,
                                            GError* error, gpointer self) {
    return guard_callback("A failed load", gboolean{FALSE}, [&]() -> gboolean {
        auto& watcher = *static_cast<OfflinePageWatcher*>(self);
        const std::string failed = uri != nullptr ? uri : "";
        if (is_offline_page_uri(failed) || !is_unreachable_failure(error)) {
            return FALSE;
        }
        watcher.watch_network();
        // Only the front end's own locations are tried again; anything else the page went to
        // gives way to the front end itself.
        watcher.m_failed_uri =
            same_origin(failed, watcher.m_front_end_url) ? failed : watcher.m_front_end_url;
        watcher.m_reason = error->message != nullptr ? error->message : "";
        watcher.m_attempt += 1;
        const auto delay = offline_retry_delay(watcher.m_attempt);
        watcher.cancel_timer();
        watcher.m_next_attempt = std::chrono::steady_clock::now() + delay;
        // The timer is removed in the destructor, so it never outlives the watcher it points to.
        watcher.m_timer = g_timeout_add_seconds(
            static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                guard_callback("An automatic retry", [&] {
                    auto& w = *static_cast<OfflinePageWatcher*>(data);
                    w.m_timer = 0;
                    w.retry(Trigger::Timer);
                });
                return G_SOURCE_REMOVE;
            },
            self);
        logging::warn(
            logging::Target::Desktop,
            fmt::format("The front end at {} cannot be reached ({}); showing the offline page, next "
                        "attempt in {} s",
                        failed, watcher.m_reason, delay.count()));
        webkit_web_view_load_uri(view, std::string(kOfflinePageUri).c_str());
        return TRUE;
    });
}

void OfflinePageWatcher::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    guard_callback("A load change", [&] {
        if (event != WEBKIT_LOAD_COMMITTED) {
            return;
        }
        auto& watcher = *static_cast<OfflinePageWatcher*>(self);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri != nullptr && std::string_view(uri) == kStoppedPageUri) {
            // The stopped page is shown on purpose and stays: nothing loads the front end
            // behind it until the user asks, not even an attempt the offline page had planned.
            watcher.cancel_timer();
            watcher.m_failed_uri.clear();
            watcher.m_reason.clear();
            watcher.m_attempt = 0;
            logging::info(logging::Target::Desktop,
                          "The stopped page is shown; the front end loads again only when the user asks");
            return;
        }
        if (uri != nullptr && is_offline_page_uri(uri)) {
            // Reached through the history with nothing failing: back to the front end.
            if (!watcher.is_showing()) {
                webkit_web_view_load_uri(view, watcher.m_front_end_url.c_str());
            }
            return;
        }
        if (watcher.is_showing()) {
            logging::info(logging::Target::Desktop, "The front end is reachable again");
        }
        watcher.cancel_timer();
        watcher.m_failed_uri.clear();
        watcher.m_reason.clear();
        watcher.m_attempt = 0;
    });
}

gboolean OfflinePageWatcher::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("An offline page decision", gboolean{FALSE}, [&]() -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            return FALSE;
        }
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The Retry button is a link to "retry" on the offline page's own scheme.
        if (!is_offline_page_uri(uri) || !uri.starts_with(std::string(kOfflinePageUri) + "retry")) {
            return FALSE;
        }
        webkit_policy_decision_ignore(decision);
        auto& watcher = *static_cast<OfflinePageWatcher*>(self);
        if (watcher.is_showing()) {
            watcher.retry(Trigger::User);
        }
        return TRUE;
    });
}

void OfflinePageWatcher::on_network_changed(GNetworkMonitor*, gboolean available, gpointer self) {
    guard_callback("A network change", [&] {
        auto& watcher = *static_cast<OfflinePageWatcher*>(self);
        const bool came_back = available && !watcher.m_network_available;
        watcher.m_network_available = available;
        if (came_back && watcher.is_showing()) {
            watcher.retry(Trigger::Network);
        }
    });
}

void OfflinePageWatcher::retry(Trigger trigger) {
    cancel_timer();
    const char* why = trigger == Trigger::User      ? "as asked from the offline page"
                      : trigger == Trigger::Network ? "the network is back"
                                                    : "automatic attempt";
    logging::info(logging::Target::Desktop,
                  fmt::format("Loading the front end at {} again ({})", m_failed_uri, why));
    webkit_web_view_load_uri(m_view.get(), m_failed_uri.c_str());
}

std::string OfflinePageWatcher::render() const {
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(m_next_attempt - std::chrono::steady_clock::now());
    return render_offline_page(OfflinePageText{
        .product = m_product,
        .address = m_failed_uri.empty() ? m_front_end_url : m_failed_uri,
        .reason = m_reason,
        .network_available = m_network_available,
        .retry_in = std::max(left, std::chrono::seconds(0)),
    });
}

void OfflinePageWatcher::serve(WebKitURISchemeRequest* request, gpointer) {
    guard_callback("Serving the offline page", [&] {
        const char* raw_path = webkit_uri_scheme_request_get_path(request);
        const std::string_view path = raw_path != nullptr ? raw_path : "";
        auto* view = webkit_uri_scheme_request_get_web_view(request);
        const auto* watcher =
            view != nullptr ? static_cast<OfflinePageWatcher*>(g_object_get_data(G_OBJECT(view), kWatcherKey))
                            : nullptr;
        if (watcher != nullptr && (path == "/" || path.empty())) {
            finish(request, watcher->render(), "text/html; charset=utf-8");
        } else if (watcher != nullptr && path == "/stopped") {
            finish(request, render_stopped_page(watcher->m_product), "text/html; charset=utf-8");
        } else if (path == "/offline.css") {
            finish(request, std::string(assets::file("offline/offline.css")), "text/css; charset=utf-8");
        } else if (path == "/offline.js") {
            finish(request, std::string(assets::file("offline/offline.js")),
                   "text/javascript; charset=utf-8");
        } else {
            refuse_scheme_request(request);
        }
    });
}

} // namespace tessalune::shell
