// Desktop notifications over the real D-Bus wire: the notifier on the session bus's shared
// connection, and the tests' notification server (a process of its own) owning
// org.freedesktop.Notifications, both through the private bus of dbus-run-session. The notifier
// runs on this thread's main context, which the test iterates, and so does the reading of what
// the server reports.

#include "services/notification/desktop_notifier.hpp"
#include "support/notification_server.hpp"
#include "unit/support/conditions.hpp"
#include "unit/support/log_capture.hpp"
#include "unit/support/scoped_profile.hpp"

#include <chrono>
#include <cstdlib>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::bridge::Notification;
using tessalune::services::DesktopNotifier;

using tessalune::testing::iterate_until;
using tessalune::testing::NotificationServer;

Notification message(std::string title, std::string body) {
    return Notification{std::move(title), std::move(body), "tessalune", "tessalune-messages", ""};
}

TEST(DesktopNotifications, ReachTheServiceWithSummaryBodyIconAndHints) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    int activations = 0;
    DesktopNotifier notifier([&] { ++activations; });
    // Raised back to back before the bus connection exists: both go out once it does.
    notifier.notify(message("#general", "1 new message"));
    notifier.notify(message("5 new messages", "In x1, x2, x3 and 2 more"));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 2; }));
    const auto& first = peer.received()[0];
    EXPECT_EQ(first.app_name, "Tessalune");
    EXPECT_EQ(first.replaces_id, 0U);
    EXPECT_EQ(first.icon, "tessalune");
    EXPECT_EQ(first.summary, "#general");
    EXPECT_EQ(first.body, "1 new message");
    EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(first.hints, (std::map<std::string, std::string>{{"category", "im.received"},
                                                               {"desktop-entry", "com.tessalune.app"},
                                                               {"x-tessalune-group", "tessalune-messages"}}));
    EXPECT_EQ(first.timeout, -1);
    EXPECT_EQ(peer.received()[1].summary, "5 new messages");
    EXPECT_EQ(peer.received()[1].body, "In x1, x2, x3 and 2 more");
    EXPECT_EQ(peer.received()[1].replaces_id, 0U);
    EXPECT_EQ(activations, 0);
}

// A profile's notifications say which profile they come from; they still belong to the one
// installed desktop entry.
TEST(DesktopNotifications, NameTheProfile) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    const tessalune::testing::ScopedProfile work("work");
    NotificationServer peer;
    DesktopNotifier notifier([] {});
    notifier.notify(message("#general", "1 new message"));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 1; }));
    EXPECT_EQ(peer.received()[0].app_name, "Tessalune \u2014 work");
    EXPECT_EQ(peer.received()[0].hints.at("desktop-entry"), "com.tessalune.app");
}

TEST(DesktopNotifications, ButtonsFollowTheServiceSCapabilitiesAndAnInlineReplyCarriesItsText) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    using ShownOn = DesktopNotifier::ShownOn;
    NotificationServer peer({"actions", "body", "inline-reply"});
    DesktopNotifier notifier([] {});
    std::vector<std::string> pressed;
    std::vector<std::string> replies;
    auto buttons = [&] {
        return std::vector<DesktopNotifier::Action>{
            {"default", "Open", [&] { pressed.emplace_back("default"); }},
            {"inline-reply", "Reply", nullptr, ShownOn::InlineReply,
             [&](std::string text) { replies.push_back(std::move(text)); }},
            {"reply", "Reply", [&] { pressed.emplace_back("reply"); }, ShownOn::ActionsWithoutInlineReply},
            {"mark-read", "Mark as read", [&] { pressed.emplace_back("mark-read"); }, ShownOn::Actions},
        };
    };
    const auto& got = peer.received();
    struct Case {
        std::vector<std::string> capabilities;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {{"actions", "body", "inline-reply"},
         {"default", "Open", "inline-reply", "Reply", "mark-read", "Mark as read"}},
        {{"actions", "body"}, {"default", "Open", "reply", "Reply", "mark-read", "Mark as read"}},
        {{"body"}, {"default", "Open"}},
    };
    for (const auto& c : cases) {
        peer.announce(c.capabilities);
        const auto before = got.size();
        notifier.notify(message("Bob", "see you there"), buttons());
        ASSERT_TRUE(iterate_until([&] { return got.size() > before; }));
        EXPECT_EQ(got.back().actions, c.actions) << c.capabilities.size() << " capabilities";
        EXPECT_EQ(got.back().hints.contains("x-kde-reply-placeholder-text"), c.capabilities.size() == 3);
    }
    // The text typed into the first one's field reaches its reply, and only that.
    peer.reply(got[0].id, "on my way");
    ASSERT_TRUE(iterate_until([&] { return !replies.empty(); }));
    EXPECT_EQ(replies, std::vector<std::string>{"on my way"});
    peer.press(got[1].id, "mark-read");
    ASSERT_TRUE(iterate_until([&] { return !pressed.empty(); }));
    EXPECT_EQ(pressed, std::vector<std::string>{"mark-read"});
}

TEST(DesktopNotifications, ATagShowsOneNotificationThatEachRaiseReplacesUntilItIsWithdrawn) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    int activations = 0;
    DesktopNotifier notifier([&] { ++activations; });
    // A click on a notification counts only once the notifier has its id, and signals arrive
    // after the replies sent before them: so a counted click shows the answer has arrived.
    auto answered = [&](guint32 id) {
        const int before = activations;
        peer.press(id, "default");
        return iterate_until([&] { return activations > before; });
    };
    auto tagged = [](std::string title, std::string tag) {
        auto notification = message(std::move(title), "In a, b");
        notification.tag = std::move(tag);
        return notification;
    };
    const auto& got = peer.received();
    // Two cycles back to back, the second before the first has its id: it waits for that id.
    notifier.notify(tagged("3 new messages", "sync"));
    notifier.notify(tagged("4 new messages", "sync"));
    ASSERT_TRUE(iterate_until([&] { return got.size() == 2; }));
    EXPECT_EQ(got[0].replaces_id, 0U);
    EXPECT_EQ(got[1].replaces_id, got[0].id);
    EXPECT_EQ(got[1].summary, "4 new messages");
    notifier.notify(tagged("5 new messages", "sync"));
    ASSERT_TRUE(iterate_until([&] { return got.size() == 3; }));
    EXPECT_EQ(got[2].replaces_id, got[1].id);

    // Another tag, and no tag, stand apart.
    notifier.notify(tagged("#general", "page:#general"));
    notifier.notify(message("#general", "untagged"));
    ASSERT_TRUE(iterate_until([&] { return got.size() == 5; }));
    EXPECT_EQ(got[3].replaces_id, 0U);
    EXPECT_EQ(got[4].replaces_id, 0U);

    ASSERT_TRUE(answered(got[2].id));

    // Nothing unread: the tag's notification is closed, once; a withdrawal with nothing shown
    // sends nothing, and the next raise is a new notification.
    notifier.withdraw("sync");
    notifier.withdraw("sync");
    notifier.withdraw("no such tag");
    notifier.notify(tagged("1 new message", "sync"));
    ASSERT_TRUE(iterate_until([&] { return got.size() == 6; }));
    EXPECT_EQ(peer.closed(), std::vector<guint32>{got[2].id});
    EXPECT_EQ(got[5].replaces_id, 0U);

    ASSERT_TRUE(answered(got[5].id));

    // Withdrawn while the raise is still on its way: closed as soon as its id is known.
    notifier.notify(tagged("2 new messages", "sync"));
    notifier.withdraw("sync");
    ASSERT_TRUE(iterate_until([&] { return peer.closed().size() == 2; }));
    EXPECT_EQ(got.size(), 7U);
    EXPECT_EQ(got[6].replaces_id, got[5].id);
    EXPECT_EQ(peer.closed()[1], got[6].id);
}

TEST(DesktopNotifications, NoNotificationOnScreenLosesItsButtons) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    DesktopNotifier notifier([] {});
    std::vector<int> pressed;
    constexpr int kRaised = 300;
    const auto& got = peer.received();
    // In batches, as the bus allows each connection only so many calls in flight.
    for (int i = 0; i < kRaised; ++i) {
        notifier.notify(message("Downloaded " + std::to_string(i), ""),
                        {{"show", "Show in folder", [&pressed, i] { pressed.push_back(i); }}}, nullptr,
                        "transfer.complete");
        if ((i + 1) % 50 == 0) {
            ASSERT_TRUE(iterate_until([&] { return got.size() == static_cast<std::size_t>(i + 1); }));
        }
    }
    // Those the notifier no longer remembers were taken off the screen, oldest first.
    ASSERT_TRUE(iterate_until([&] { return !peer.closed().empty() && peer.closed().back() == got[171].id; }));
    std::vector<guint32> oldest;
    for (int i = 0; i <= 171; ++i) {
        oldest.push_back(got[static_cast<std::size_t>(i)].id);
    }
    EXPECT_EQ(peer.closed(), oldest);
    // Every one still shown answers its button: the oldest left, and the newest.
    peer.press(got[172].id, "show");
    peer.press(got[kRaised - 1].id, "show");
    ASSERT_TRUE(iterate_until([&] { return pressed.size() == 2; }));
    EXPECT_EQ(pressed, (std::vector<int>{172, kRaised - 1}));
}

TEST(DesktopNotifications, ClickingOurNotificationActivatesOnTheMainContextAndNothingElseDoes) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    int activations = 0;
    bool on_main_context = true;
    DesktopNotifier notifier([&] {
        ++activations;
        on_main_context = on_main_context && g_main_context_is_owner(g_main_context_default());
    });
    notifier.notify(message("#general", "4 new messages"));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 1; }));
    // Let the reply carrying the id reach the notifier.
    iterate_until([] { return false; }, 200ms);
    const guint32 ours = peer.received()[0].id;
    // Signals arrive in the order sent: the ignored ones are handled before the real click.
    peer.press(ours + 100, "default"); // someone else's notification
    peer.press(ours, "other");         // not the default action
    peer.press(ours, "default");
    ASSERT_TRUE(iterate_until([&] { return activations > 0; }));
    iterate_until([] { return false; }, 100ms);
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(on_main_context);
    // A notification that was closed can no longer activate anything.
    notifier.notify(message("#random", "2 new messages"));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 2; }));
    iterate_until([] { return false; }, 200ms);
    const guint32 closed = peer.received()[1].id;
    peer.dismiss(closed);
    peer.press(closed, "default");
    peer.press(ours, "default"); // already used
    iterate_until([] { return false; }, 300ms);
    EXPECT_EQ(activations, 1);
}

TEST(DesktopNotifications, BodiesAreEscapedExactlyForServersThatReadMarkup) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    DesktopNotifier notifier([] {});
    // A channel name from the backend, as the sync notification carries it.
    const std::string body = "In <b>ops</b> & <a href=\"https://x.test/\">'news'</a>";
    notifier.notify(message("2 new messages", body));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 1; }));
    EXPECT_EQ(peer.received()[0].body, body);
    peer.announce({"actions", "body", "body-markup"});
    notifier.notify(message("2 new messages", body));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 2; }));
    EXPECT_EQ(
        peer.received()[1].body,
        "In &lt;b&gt;ops&lt;/b&gt; &amp; &lt;a href=&quot;https://x.test/&quot;&gt;&#39;news&#39;&lt;/a&gt;");
    // The summary is never markup, so it is sent as it is.
    EXPECT_EQ(peer.received()[1].summary, "2 new messages");
}

// A notification the server refuses is a failure someone can see: one log line for a run of the
// same failure, and one again after notifications got through in between.
TEST(DesktopNotifications, ARefusedNotificationIsLoggedOncePerRunOfFailures) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        TESSALUNE_PEER_MISSING("needs a private session bus (run under dbus-run-session)");
    }
    NotificationServer peer;
    tessalune::testing::LogCapture log;
    DesktopNotifier notifier([] {});
    peer.refuse(true);
    notifier.notify(message("one", "refused"));
    notifier.notify(message("two", "refused"));
    ASSERT_TRUE(iterate_until([&] { return peer.refused() == 2 && !log.lines().empty(); }));
    peer.refuse(false);
    notifier.notify(message("three", "shown"));
    ASSERT_TRUE(iterate_until([&] { return peer.received().size() == 1; }));
    peer.refuse(true);
    notifier.notify(message("four", "refused"));
    ASSERT_TRUE(iterate_until([&] { return peer.refused() == 3 && log.lines().size() == 2; }));
    for (const auto& line : log.lines()) {
        EXPECT_TRUE(line.starts_with("[WARN][tessalune_desktop] A notification was not shown: ")) << line;
        EXPECT_NE(line.find("Too many notifications"), std::string::npos) << line;
    }
}

} // namespace
