#pragma once

#include "bridge/app_handle.hpp"
#include "settings/settings_store.hpp"
#include "tab/burst_limit.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessalune::services {

// The notification home's decisions, apart from the desktop: which buttons a message
// notification offers, and what a coalesced flood of notifications says. No display, no bus.

// The events the front end hears from a notification's buttons.
inline constexpr std::string_view kReplyEvent = "tessalune:notification-reply";
inline constexpr std::string_view kMarkReadEvent = "tessalune:notification-mark-read";
inline constexpr std::string_view kOpenEvent = "tessalune:notification-open";

// How a notification's "Reply" is given, if at all.
enum class ReplyWay {
    None,
    // A portal button with the purpose "im.reply-with-text": the text comes with its action.
    Portal,
    // The notification service's: a text field where it lists "inline-reply" (the text comes
    // in NotificationReplied), otherwise a plain button that brings the window forward on the
    // chat. Neither where it does not list "actions" (DesktopNotifier::ShownOn).
    Service,
};

struct Offer {
    bool mark_read = false;
    ReplyWay reply = ReplyWay::None;
};

// The buttons a message notification asks for that it may have: none without chats; "Reply"
// only for one chat and only while the content level shows the message, since the user must
// see what they answer. `portal_takes_replies`: the desktop portal's Notification interface is
// version 2 or later and lists "im.reply-with-text" among its button purposes.
Offer offer_actions(const bridge::Notification& notification, settings::NotificationContent content,
                    bool portal_takes_replies);

// The summary that stands for the notifications a flood held back: it names the latest one's
// sender and, where the content level let the message through, its message ("Bob: see you
// there"), and counts the others ("and 19 more"). `latest` is already reduced to the content
// level. Its tag is `tag`, so each summary replaces the one before it.
bridge::Notification message_summary(const bridge::Notification& latest, unsigned long held, std::string tag);

// Notifications of one kind through a tab::BurstLimit, remembering the latest one held back for
// its summary. Not thread-safe; the home keeps one per kind on the UI thread.
class Coalescer {
public:
    using Clock = tab::BurstLimit::Clock;

    struct Admission {
        bool show = false;
        // When the first of a burst is held back: how long until its summary is due.
        std::optional<Clock::duration> summary_in;
    };

    Admission admit(const bridge::Notification& notification, Clock::time_point now);

    struct Held {
        unsigned long count = 0;
        bridge::Notification latest;
    };
    // What was held back since the last summary (count 0: nothing), which starts a new window.
    Held take_held(Clock::time_point now);

private:
    tab::BurstLimit m_limit;
    bridge::Notification m_latest;
};

} // namespace tessalune::services
