// The notification home's decisions without a desktop: which buttons a message notification
// offers, and what the summary of a flood says.
#include "services/notification/notification_rules.hpp"

#include <gtest/gtest.h>

namespace tessalune {
namespace {

using services::Coalescer;
using services::offer_actions;
using services::ReplyWay;
using settings::NotificationContent;
using namespace std::chrono_literals;

bridge::Notification message(std::vector<std::string> chats, bool reply, bool mark_read) {
    bridge::Notification notification;
    notification.title = "Bob";
    notification.body = "see you there";
    notification.icon = "tessalune";
    notification.tag = "page:Bob";
    notification.chats = std::move(chats);
    notification.reply = reply;
    notification.mark_read = mark_read;
    return notification;
}

TEST(NotificationOffer, ReplyOnlyForOneChatWhoseMessageTheUserSees) {
    struct Case {
        const char* name;
        bridge::Notification notification;
        NotificationContent content;
        bool portal;
        bool mark_read;
        ReplyWay reply;
    };
    const auto full = NotificationContent::SenderAndMessage;
    const Case cases[] = {
        {"no chats: no buttons", message({}, true, true), full, true, false, ReplyWay::None},
        {"one chat, both asked", message({"c1"}, true, true), full, false, true, ReplyWay::Service},
        {"one chat, the portal takes replies", message({"c1"}, true, true), full, true, true,
         ReplyWay::Portal},
        {"one chat, only mark-read asked", message({"c1"}, false, true), full, true, true, ReplyWay::None},
        {"two chats: no reply", message({"c1", "c2"}, true, true), full, true, true, ReplyWay::None},
        {"sender only: no reply", message({"c1"}, true, true), NotificationContent::SenderOnly, true, true,
         ReplyWay::None},
        {"nothing: no reply", message({"c1"}, true, true), NotificationContent::Nothing, false, true,
         ReplyWay::None},
        {"nothing asked", message({"c1"}, false, false), full, true, false, ReplyWay::None},
    };
    for (const auto& c : cases) {
        const auto offer = offer_actions(c.notification, c.content, c.portal);
        EXPECT_EQ(offer.mark_read, c.mark_read) << c.name;
        EXPECT_EQ(offer.reply, c.reply) << c.name;
    }
}

TEST(NotificationSummary, NamesTheLatestSenderAndMessageAndCountsTheRest) {
    auto latest = message({}, false, false);
    const auto summary = services::message_summary(latest, 20, "burst:notifications");
    EXPECT_EQ(summary.title, "Bob: see you there");
    EXPECT_EQ(summary.body, "and 19 more");
    EXPECT_EQ(summary.tag, "burst:notifications");
    // Content already reduced to the sender: the summary says no more.
    latest.body.clear();
    EXPECT_EQ(services::message_summary(latest, 2, "t").title, "Bob");
    EXPECT_EQ(services::message_summary(latest, 2, "t").body, "and 1 more");
    // One held back: it is the whole summary.
    EXPECT_EQ(services::message_summary(latest, 1, "t").body, "");
}

TEST(NotificationCoalescer, AFloodShowsAFewThenSummariesOfTheLatestAndStaysBounded) {
    Coalescer coalescer;
    const auto t0 = Coalescer::Clock::time_point{} + 1h;
    int shown = 0;
    std::optional<Coalescer::Clock::duration> first_due;
    // A hostile page: 300 notifications in 3 s.
    for (int i = 0; i < 300; ++i) {
        auto notification = message({}, false, false);
        notification.body = "message " + std::to_string(i);
        const auto admission = coalescer.admit(notification, t0 + i * 10ms);
        shown += admission.show ? 1 : 0;
        if (admission.summary_in) {
            EXPECT_FALSE(first_due) << "one summary is due per window";
            first_due = admission.summary_in;
        }
    }
    EXPECT_EQ(shown, 5);
    ASSERT_TRUE(first_due);
    const auto held = coalescer.take_held(t0 + *first_due);
    EXPECT_EQ(held.count, 295u);
    EXPECT_EQ(held.latest.body, "message 299");
    // The next window is full already: the flood keeps being summarised, not shown.
    EXPECT_FALSE(coalescer.admit(message({}, false, false), t0 + *first_due + 1s).show);
    EXPECT_EQ(coalescer.take_held(t0 + *first_due + 10s).count, 1u);
    // Quiet for a window: notifications show again.
    EXPECT_TRUE(coalescer.admit(message({}, false, false), t0 + *first_due + 30s).show);
}

} // namespace
} // namespace tessalune
