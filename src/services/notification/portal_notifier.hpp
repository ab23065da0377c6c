#pragma once

#include "bridge/app_handle.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::services {

// Notifications through the desktop portal's Notification interface, used only for what the
// freedesktop service cannot carry: a "Reply" button whose text the desktop collects itself
// (the purpose "im.reply-with-text", version 2 of the interface). UI thread only; replies and
// signals arrive on its main context, and every failure is logged and dropped.
class PortalNotifier {
public:
    // The button purpose whose button takes text.
    static constexpr const char* kReplyWithText = "im.reply-with-text";

    struct Button {
        std::string action;
        std::string label;
        // "im.reply-with-text", or empty for a plain button.
        std::string purpose;
    };
    // A button or the notification itself (action "default") was invoked; `text` is what the
    // user typed, for a reply.
    using ActionFn = std::function<void(const std::string& action, std::optional<std::string> text)>;

    PortalNotifier();
    ~PortalNotifier();
    PortalNotifier(const PortalNotifier&) = delete;
    PortalNotifier& operator=(const PortalNotifier&) = delete;

    // Whether a portal answers on the session bus with version 2 or later and lists
    // "im.reply-with-text" among its button purposes; done runs later on the UI thread.
    void takes_replies(std::function<void(bool)> done);

    // Raises the notification under `id`, replacing the one raised before under it.
    void add(const std::string& id, const bridge::Notification& notification, std::vector<Button> buttons,
             ActionFn on_action);
    // Takes the notification raised under `id` off the desktop.
    void remove(const std::string& id);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services
