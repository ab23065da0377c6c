/*
 * Holds the rules for message buttons and for summaries of held-back notifications. The functions
 * work on their arguments alone; the coalescer keeps the latest notification held back and leaves
 * counting and timing to its burst limit.
 */
#include "services/notification/notification_rules.hpp"

#include "support/i18n.hpp"

#include <utility>

namespace tessalune::services {

Offer offer_actions(const bridge::Notification& notification, settings::NotificationContent content,
                    bool portal_takes_replies) {
    Offer offer;
    if (notification.chats.empty()) {
        return offer;
    }
    offer.mark_read = notification.mark_read;
    // Two chats with both flags set get "Mark as read" but no "Reply", because a typed text could
    // not tell which chat it answers.
    if (notification.reply && notification.chats.size() == 1 &&
        content == settings::NotificationContent::SenderAndMessage) {
        offer.reply = portal_takes_replies ? ReplyWay::Portal : ReplyWay::Service;
    }
    return offer;
}

bridge::Notification message_summary(const bridge::Notification& latest, unsigned long held,
                                     std::string tag) {
    bridge::Notification summary;
    summary.title = latest.body.empty() ? latest.title : latest.title + ": " + latest.body;
    // The count includes the latest one, already named in the title, so 20 held give 19 more and 1
    // leaves the body empty.
    if (held > 1) {
        summary.body = i18n::count_text("and {} more", "and {} more", held - 1);
    }
    summary.icon = latest.icon;
    summary.group = latest.group;
    summary.tag = std::move(tag);
    return summary;
}

Coalescer::Admission Coalescer::admit(const bridge::Notification& notification, Clock::time_point now) {
    const auto admission = m_limit.admit(now);
    if (!admission.show) {
        m_latest = notification;
    }
    return {admission.show, admission.summary_in};
}

Coalescer::Held Coalescer::take_held(Clock::time_point now) {
    const auto count = m_limit.take_held_back(now);
    // The exchange also clears the stored notification, so its text is not kept after the summary.
    return {count, std::exchange(m_latest, {})};
}

} // namespace tessalune::services
