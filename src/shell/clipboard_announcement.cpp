#include "shell/clipboard_announcement.hpp"

#include "shell/page_channel.hpp"
#include "support/callback_guard.hpp"
#include "support/url.hpp"
#include "support/weak_user_data.hpp"

#include <utility>

namespace tessalune::shell {

struct ClipboardAnnouncement::State {
    GObjectPtr<WebKitWebView> view;
    std::string front_end_origin;
    // When the front end's top document last announced a read (monotonic µs).
    std::optional<gint64> announced;
};

namespace {

// An announced read is the next clipboard request to come, at once: the announcement and the
// read are one synchronous step of the front end's document, and the engine's messages arrive in
// order. The bound only keeps a stale announcement (a read that never asked) from lingering.
constexpr gint64 kAnnouncementLifeUs = G_USEC_PER_SEC;

// It counts only while the top document is the front end.
void on_announced(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    guard_callback("A clipboard read announcement", [&] {
        auto state = peek_weak_user_data<ClipboardAnnouncement::State>(data);
        if (!state) {
            return;
        }
        const char* uri = webkit_web_view_get_uri(state->view.get());
        if (origin_of(uri != nullptr ? uri : "") == state->front_end_origin) {
            state->announced = g_get_monotonic_time();
        }
    });
}

} // namespace

ClipboardAnnouncement::ClipboardAnnouncement(WebKitWebView* view, std::string front_end_url)
    : m_state(std::make_shared<State>(State{retain(view), origin_of(front_end_url), std::nullopt})) {
    auto* content = webkit_web_view_get_user_content_manager(view);
    m_signals.emplace_back(content,
                           g_signal_connect_data(content, "script-message-received::tessaluneClipboard",
                                                 G_CALLBACK(on_announced), new_weak_user_data(m_state),
                                                 free_weak_closure_data<State>, GConnectFlags{}));
    webkit_user_content_manager_register_script_message_handler_in_world(content, "tessaluneClipboard",
                                                                         kBridgeWorld);
}

bool ClipboardAnnouncement::take() {
    const auto announced = std::exchange(m_state->announced, std::nullopt);
    return announced && g_get_monotonic_time() - *announced <= kAnnouncementLifeUs;
}

} // namespace tessalune::shell
