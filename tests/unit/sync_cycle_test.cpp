/*
 * Runs one sync cycle at a time and compares everything it leaves behind with exact expectations.
 * The fixture scripts an HTTP server, puts a configuration into a slot, runs the cycle on the
 * runtime and blocks until it ends; the cycle's traces are then read from the server's request
 * log, the fake app's events and notifications, and the collected error lines. These records grow
 * from cycle to cycle, so a test that loops over cases replaces or clears the ones it compares per
 * case. Routes must be set before the cycle starts. The last test needs no cycle and calls the
 * function that words the notification directly.
 */
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_http_server.hpp"
#include "sync/sync_cycle.hpp"
#include "sync/sync_report.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::Json;
using tessalune::bridge::Notification;
using tessalune::net::HttpClient;
using tessalune::runtime::Runtime;
using tessalune::sync::ConfigSlot;
using tessalune::sync::SyncConfig;
using tessalune::sync::SyncTaskInputs;
using tessalune::sync::UnreadList;
using tessalune::testing::FakeAppHandle;
using tessalune::testing::TestHttpServer;

// The request test spells this value out again inside its expected `session=` header, so both must
// change together.
constexpr std::string_view kCookie = "c00kie-value";
// Compared as text, so the order of the keys and the empty `detail` are part of what the tests pin
// down.
constexpr std::string_view kSyncComplete = R"({"event_type":"sync_complete","detail":""})";
using Events = std::vector<std::pair<std::string, std::string>>;

// All three parameters are references, so the caller has to keep the objects alive until `done` is
// set. The promise is set only after the cycle returns normally; a cycle that throws leaves it
// unset, and the waiting side sees that as a timeout.
asio::awaitable<void> cycle_into(HttpClient& client, const SyncTaskInputs& inputs, std::promise<void>& done) {
    co_await tessalune::sync::run_sync_cycle(client, inputs);
    done.set_value();
}

// Runs single cycles against a scripted backend whose default answers report nothing: healthy,
// no channels, plenty of pre-keys.
class SyncCycleTest : public ::testing::Test {
protected:
    // Tests route the same paths again to change an answer, relying on the later route replacing
    // the earlier one. One test also calls this in its loop to get the defaults back.
    void SetUp() override {
        m_server.route("/health", 200, R"({"status":"ok"})");
        m_server.route("/api/channels", 200, "[]");
        m_server.route("/api/keys/bundle/u1", 200, R"({"one_time_pre_key_count":50})");
    }
    // The fake desktop's UI thread ends before the runtime does (see FakeAppHandle::stop).
    void TearDown() override { m_app->stop(); }

    // Leaves `enable_notifications` at its default. The tests that expect a request to
    // `/api/channels` depend on that default being on.
    SyncConfig config() const {
        SyncConfig config;
        config.backend_url = m_server.url();
        config.session_cookie = kCookie;
        config.user_id = "u1";
        return config;
    }

    // Blocks until the cycle has ended, so a test can compare results straight after it. Passing
    // `std::nullopt` leaves the slot without a configuration, which is a case of its own and not
    // the same as the default `config()`.
    void run_cycle(std::optional<SyncConfig> config) {
        auto slot = std::make_shared<ConfigSlot>();
        slot->config = std::move(config);
        SyncTaskInputs inputs{m_app,
                              10s,
                              slot,
                              [this](std::string_view line) {
                                  // The cycle runs on the runtime while the test's own thread
                                  // reads the lines through `lines()`, so both sides take the
                                  // lock.
                                  std::lock_guard lock(m_mutex);
                                  m_lines.emplace_back(line);
                              },
                              {}};
        // A new client for each cycle means that no connection is carried over from an earlier
        // one, so the connection count in the quiet-cycle test belongs to that cycle alone.
        HttpClient client;
        std::promise<void> done;
        auto future = done.get_future();
        m_runtime.spawn(cycle_into(client, inputs, done));
        if (future.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("the cycle did not end");
        }
    }

    void run_cycle() { run_cycle(config()); }

    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // Keeps the order in which the app received the events, so comparing with an `Events` list
    // checks order, names and payloads at once, and an extra event fails too.
    Events events() const {
        Events out;
        for (const auto& event : m_app->events()) {
            out.emplace_back(event.name, event.payload);
        }
        return out;
    }

    // Builds the expected payload with the same function the sync code offers for it. Comparisons
    // through this helper therefore check type and detail but not the JSON layout; the literal
    // `kSyncComplete` is what fixes the layout.
    static std::pair<std::string, std::string> sync_event(std::string_view type, std::string_view detail) {
        return {"tessalune:bg-sync", tessalune::sync::sync_event_payload(type, detail).dump()};
    }

    // Held by pointer so that a loop can swap in a fresh fake with empty records between two
    // cycles. The next `run_cycle` hands over whichever one is current.
    std::shared_ptr<FakeAppHandle> m_app = std::make_shared<FakeAppHandle>();
    Runtime m_runtime{2, 1};
    TestHttpServer m_server;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(SyncCycleTest, AQuietCycleSendsThreeRequestsWithTheCookieAndReportsOnlyCompletion) {
    run_cycle();
    EXPECT_EQ(m_server.paths(),
              (std::vector<std::string>{"/health", "/api/channels", "/api/keys/bundle/u1"}));
    for (const auto& request : m_server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Cookie"), "session=c00kie-value");
    }
    EXPECT_EQ(events(), (Events{{"tessalune:bg-sync", std::string(kSyncComplete)}}));
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(m_app->notifications().empty());
    // One connection serves the whole cycle.
    EXPECT_EQ(m_server.connections_accepted(), 1);
}

TEST_F(SyncCycleTest, BackendDownFailsEveryStepButStillCompletesAndNeverShowsTheCookie) {
    auto down = config();
    down.backend_url = tessalune::testing::unused_local_url();
    run_cycle(down);
    const auto got = lines();
    // The checks on the count and on the first prefix are fatal because the code below indexes
    // `got` and cuts the prefix off with `substr`.
    ASSERT_EQ(got.size(), 3U);
    const std::string drain = "[BG] Queue drain failed: Backend unreachable: ";
    ASSERT_EQ(got[0].rfind(drain, 0), 0U) << got[0];
    // The reason after the prefix depends on the system's connection error, so it only has to be
    // there.
    EXPECT_GT(got[0].size(), drain.size());
    EXPECT_EQ(got[1].rfind("[BG] Message poll failed: Request failed: ", 0), 0U) << got[1];
    EXPECT_EQ(got[2].rfind("[BG] Key health check failed: Request failed: ", 0), 0U) << got[2];
    // Only the first part of the line is cut off. The rest, starting with "Backend unreachable: ",
    // must appear unchanged as the detail of the error event.
    const std::string health_text = got[0].substr(std::string("[BG] Queue drain failed: ").size());
    EXPECT_EQ(events(),
              (Events{sync_event("error", health_text), {"tessalune:bg-sync", std::string(kSyncComplete)}}));
    for (const auto& line : got) {
        EXPECT_EQ(line.find(kCookie), std::string::npos);
    }
    for (const auto& [name, payload] : events()) {
        EXPECT_EQ(payload.find(kCookie), std::string::npos);
    }
}

TEST_F(SyncCycleTest, AFailedHealthCheckReportsAndTheOtherRequestsStillGo) {
    m_server.route("/health", 500, "{}");
    run_cycle();
    EXPECT_EQ(lines(), (std::vector<std::string>{"[BG] Queue drain failed: Backend health check failed"}));
    // Of the three steps, only the health check turns its failure into an error event. Failures of
    // the poll and the key check stay in the lines.
    EXPECT_EQ(events(), (Events{sync_event("error", "Backend health check failed"),
                                {"tessalune:bg-sync", std::string(kSyncComplete)}}));
    EXPECT_EQ(m_server.paths().size(), 3U);
}

TEST_F(SyncCycleTest, TheHealthCheckUsesTheStatusOnly) {
    // A body over the client's 16 MiB limit would fail any request that reads it.
    m_server.route("/health", 200, std::string(std::size_t{17} << 20, ' '));
    run_cycle();
    EXPECT_EQ(lines(), std::vector<std::string>{});
    EXPECT_EQ(events(), (Events{{"tessalune:bg-sync", std::string(kSyncComplete)}}));
}

TEST_F(SyncCycleTest, UnreadListRules) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::string> unread; // the unread-count payload, if one is emitted
        std::string detail;
    };
    // In the mixed case, id 42 is not a string and becomes "unknown" with its 3 messages, and c4
    // has no name and becomes "Unknown Channel" with 1, giving the total of 4. The rest drop out:
    // 2.0 and 1e0 are not integers in JSON terms, "2" is text, 0 and -4 are not positive, null is
    // no number, and 7 and null are not objects.
    const Case cases[] = {
        {"empty array", "[]", std::nullopt, ""},
        {"object", "{}", std::nullopt, ""},
        {"string", R"("channels")", std::nullopt, ""},
        {"all read", R"([{"id":"c1","name":"general","unread_count":0}])", std::nullopt, ""},
        {"numeric id, fractional, text, missing name, zero, negative, non-objects",
         R"([{"id":42,"name":"general","unread_count":3},{"id":"c2","name":"x","unread_count":2.0},)"
         R"({"id":"c3","name":"y","unread_count":"2"},{"id":"c4","unread_count":1},)"
         R"({"id":"c5","name":"z","unread_count":0},{"id":"c6","name":"n","unread_count":-4},)"
         R"(7,null,{"id":"c8","name":"e","unread_count":1e0},{"id":"c9","name":7,"unread_count":null}])",
         R"({"total":4,"channels":[{"channel_id":"unknown","channel_name":"general","unread_count":3},)"
         R"({"channel_id":"c4","channel_name":"Unknown Channel","unread_count":1}]})",
         "4 new messages"},
        {"three and zero",
         R"([{"id":"a","name":"a","unread_count":3},{"id":"b","name":"b","unread_count":0}])",
         R"({"total":3,"channels":[{"channel_id":"a","channel_name":"a","unread_count":3}]})",
         "3 new messages"},
        {"backend order kept, plural detail for one",
         R"([{"id":"c2","name":"random","unread_count":1,"extra":true}])",
         R"({"total":1,"channels":[{"channel_id":"c2","channel_name":"random","unread_count":1}]})",
         "1 new messages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events, notifications and badge counts add up within one fake, so each case needs its
        // own. The lines are deliberately not cleared, because the check after the loop covers all
        // cases together: odd but parseable bodies are not reported as failures.
        m_app = std::make_shared<FakeAppHandle>();
        m_server.route("/api/channels", 200, c.body);
        run_cycle();
        Events expected;
        if (c.unread) {
            expected.emplace_back("tessalune:unread-count", *c.unread);
            // The event's detail keeps the plural for one message, "1 new messages", while the
            // desktop notification says "1 new message".
            expected.push_back(sync_event("new_messages", c.detail));
        }
        expected.emplace_back("tessalune:bg-sync", std::string(kSyncComplete));
        EXPECT_EQ(events(), expected);
        // Expecting a notification here relies on a fresh fake not reporting a focused main
        // window, since focus suppresses it.
        EXPECT_EQ(m_app->notifications().size(), c.unread ? 1U : 0U);
        // The launcher badge and the tray follow every poll, 0 included, and at 0 the last
        // new-message notification is taken off the desktop.
        const auto total = c.unread ? Json::parse(*c.unread)["total"].get<std::uint32_t>() : 0U;
        // The count is handed over to the UI thread and may arrive after the cycle has ended,
        // hence the wait before comparing.
        ASSERT_TRUE(m_app->wait_for_unread_counts(1));
        EXPECT_EQ(m_app->unread_counts(), std::vector<std::uint32_t>{total});
        EXPECT_EQ(m_app->withdrawn(),
                  c.unread ? std::vector<std::string>{} : std::vector<std::string>{"sync:new-messages"});
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(SyncCycleTest, RequestFailuresOfThePollAndTheKeyCheckAreOnlyWrittenToStandardError) {
    struct Case {
        std::string path;
        int status;
        std::string body;
        std::string expected_line; // a prefix when it ends in ": "
    };
    // The 499 case has a body that would parse as an empty list, which shows that the status
    // decides before the body counts. It also covers a status without a known reason phrase.
    const Case cases[] = {
        {"/api/channels", 404, "{}", "[BG] Message poll failed: Status: 404 Not Found"},
        {"/api/channels", 503, "{}", "[BG] Message poll failed: Status: 503 Service Unavailable"},
        {"/api/channels", 499, "[]", "[BG] Message poll failed: Status: 499 <unknown status code>"},
        {"/api/channels", 200, "not json", "[BG] Message poll failed: Parse error: "},
        {"/api/keys/bundle/u1", 404, "{}", "[BG] Key health check failed: Status: 404 Not Found"},
        {"/api/keys/bundle/u1", 200, "{\"one_time", "[BG] Key health check failed: Parse error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected_line);
        // Undoes the route of the previous case. Without it the first key check case would still
        // find "not json" behind `/api/channels` and write two lines instead of one.
        SetUp();
        m_app = std::make_shared<FakeAppHandle>();
        m_lines.clear();
        m_server.route(c.path, c.status, c.body);
        run_cycle();
        const auto got = lines();
        ASSERT_EQ(got.size(), 1U);
        // Parse errors end in the parser's own wording, so only the prefix is compared and
        // something has to follow it.
        if (c.expected_line.ends_with(": ")) {
            EXPECT_EQ(got[0].rfind(c.expected_line, 0), 0U) << got[0];
            EXPECT_GT(got[0].size(), c.expected_line.size());
        } else {
            EXPECT_EQ(got[0], c.expected_line);
        }
        EXPECT_EQ(events(), (Events{{"tessalune:bg-sync", std::string(kSyncComplete)}}));
    }
}

TEST_F(SyncCycleTest, PreKeysAreLowBelowTen) {
    // The limit is strict: 9 is low, 10 is not. A count that is missing, negative, fractional
    // (9.0) or text, or a body that is not an object, counts as not low, so no refresh is asked
    // for on the strength of an answer that cannot be read.
    const std::pair<std::string, bool> cases[] = {
        {R"({"one_time_pre_key_count":0})", true},
        {R"({"one_time_pre_key_count":9})", true},
        {R"({"one_time_pre_key_count":10})", false},
        {R"({"one_time_pre_key_count":50})", false},
        {R"({})", false},
        {R"({"one_time_pre_key_count":-1})", false},
        {R"({"one_time_pre_key_count":9.0})", false},
        {R"({"one_time_pre_key_count":"5"})", false},
        {R"([{"one_time_pre_key_count":1}])", false},
        {"null", false},
    };
    for (const auto& [body, low] : cases) {
        SCOPED_TRACE(body);
        m_app = std::make_shared<FakeAppHandle>();
        m_server.route("/api/keys/bundle/u1", 200, body);
        run_cycle();
        Events expected;
        if (low) {
            expected.push_back(sync_event("keys_need_refresh", "Pre-keys running low"));
        }
        expected.emplace_back("tessalune:bg-sync", std::string(kSyncComplete));
        EXPECT_EQ(events(), expected);
    }
    // A body that parses but has the wrong shape writes no line, unlike the truncated JSON in the
    // test before.
    EXPECT_TRUE(lines().empty());
}

TEST_F(SyncCycleTest, NotificationsOffSkipsTheWholePoll) {
    // Five unread messages would cause events and a notification if the poll ran, so the silence
    // below means something.
    m_server.route("/api/channels", 200, R"([{"id":"c1","name":"general","unread_count":5}])");
    auto off = config();
    off.enable_notifications = false;
    run_cycle(off);
    EXPECT_EQ(m_server.paths(), (std::vector<std::string>{"/health", "/api/keys/bundle/u1"}));
    EXPECT_EQ(events(), (Events{{"tessalune:bg-sync", std::string(kSyncComplete)}}));
    EXPECT_TRUE(m_app->notifications().empty());
    // Focus matters only for deciding on a notification, so without a poll the UI thread is not
    // asked.
    EXPECT_EQ(m_app->focus_questions(), 0);
}

TEST_F(SyncCycleTest, TheBaseUrlIsUsedAsTextTrailingSlashIncluded) {
    auto slash = config();
    // The paths are appended to the base as they are: a base ending in "/" plus "/health" gives
    // "//health".
    slash.backend_url += "/";
    run_cycle(slash);
    EXPECT_EQ(m_server.paths(),
              (std::vector<std::string>{"//health", "//api/channels", "//api/keys/bundle/u1"}));
}

TEST_F(SyncCycleTest, TheUserIdStaysOnePathSegmentAndIsEncodedOnlyWhereItMustBe) {
    // "/", "?" and "#" would end the segment and "%" would start an escape, so they are encoded; é
    // becomes its two UTF-8 bytes, %C3%A9. Dots stay as they are inside a longer segment, as in
    // "..%2Fadmin", but a segment of just "." or ".." has a special meaning in a URL path and is
    // encoded whole. "..." has none and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"../admin?x=1#f \u00e9", "..%2Fadmin%3Fx=1%23f%20%C3%A9"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"alice@example.org", "alice@example.org"},
        {"u.1:2+3~_-!$&'()*,;=", "u.1:2+3~_-!$&'()*,;="},
        {"50%\t\x7f\"<>\\^`{|}[]", "50%25%09%7F%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
    };
    for (const auto& [id, segment] : cases) {
        auto hostile = config();
        hostile.user_id = id;
        // The server is shared by all cases and its request log would otherwise still hold the
        // paths of the previous id.
        m_server.clear_requests();
        run_cycle(hostile);
        EXPECT_EQ(m_server.paths(),
                  (std::vector<std::string>{"/health", "/api/channels", "/api/keys/bundle/" + segment}))
            << id;
    }
}

// The one situation here in which not even `sync_complete` is sent. The cycle still returns
// normally, or `run_cycle` would throw.
TEST_F(SyncCycleTest, AnEmptyConfigurationSlotEndsTheCycleSilently) {
    run_cycle(std::nullopt);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_TRUE(events().empty());
}

TEST_F(SyncCycleTest, ACookieThatCouldInjectHeadersIsRefusedBeforeAnythingIsSent) {
    // The third value needs its explicit length of 14 (3 + 1 + 10 characters); built from the
    // literal alone, the string would stop at the NUL and be a plain "abc".
    const std::string injected[] = {"abc\r\nX-Injected: yes", "abc\nX-Injected: yes",
                                    std::string("abc\0X-Injected", 14)};
    for (const auto& cookie : injected) {
        m_app = std::make_shared<FakeAppHandle>();
        m_lines.clear();
        auto unsafe = config();
        unsafe.session_cookie = cookie;
        run_cycle(unsafe);
        // Names the header but does not repeat its value. Each of the three requests is refused
        // separately, so the same text appears in three lines and, from the health check, in one
        // event.
        const std::string text = "the value of the Cookie header contains a control character";
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{"[BG] Queue drain failed: Backend unreachable: " + text,
                                            "[BG] Message poll failed: Request failed: " + text,
                                            "[BG] Key health check failed: Request failed: " + text}));
        EXPECT_EQ(events(), (Events{sync_event("error", "Backend unreachable: " + text),
                                    {"tessalune:bg-sync", std::string(kSyncComplete)}}));
    }
    // The server is not reset in the loop, so these two checks cover all three cookies. Zero
    // connections shows that the refusal comes before connecting, not just before sending.
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_EQ(m_server.connections_accepted(), 0);
}

TEST_F(SyncCycleTest, TheNotificationFollowsTheMainWindowsFocusAskedOnTheUiThread) {
    m_server.route("/api/channels", 200, R"([{"id":"c1","name":"general","unread_count":1}])");
    const std::pair<std::string, std::optional<bool>> cases[] = {
        {"focused", true}, {"hidden or behind", false}, {"no main window", std::nullopt}};
    for (const auto& [name, focused] : cases) {
        SCOPED_TRACE(name);
        m_app = std::make_shared<FakeAppHandle>();
        m_app->set_focused(focused);
        run_cycle();
        // The page hears of the messages either way, in this order.
        EXPECT_EQ(
            events(),
            (Events{
                {"tessalune:unread-count",
                 R"({"total":1,"channels":[{"channel_id":"c1","channel_name":"general","unread_count":1}]})"},
                sync_event("new_messages", "1 new messages"),
                {"tessalune:bg-sync", std::string(kSyncComplete)}}));
        EXPECT_EQ(m_app->focus_questions(), 1);
        EXPECT_EQ(m_app->focus_questions_off_ui_thread(), 0);
        const auto raised = m_app->notifications();
        // Compares the optional with `true` on purpose: both `false` and an empty optional (no
        // main window) must lead to a notification. A plain `if (focused)` would also be true for
        // a contained `false`.
        if (focused == true) {
            EXPECT_TRUE(raised.empty());
        } else {
            ASSERT_EQ(raised.size(), 1U);
            EXPECT_EQ(raised[0].title, "#general");
            EXPECT_EQ(raised[0].body, "1 new message");
            EXPECT_EQ(raised[0].icon, "tessalune");
            EXPECT_EQ(raised[0].group, "tessalune-messages");
            // Each cycle's notification replaces the previous cycle's.
            EXPECT_EQ(raised[0].tag, "sync:new-messages");
        }
    }
}

TEST(SyncNotificationTexts, SingularPluralAndTheMoreForm) {
    // Derives each id from the name and keeps `total` equal to the sum of the counts, so {"a", 2},
    // {"b", 1} gives a total of 3 with the ids "id-a" and "id-b".
    auto list = [](std::vector<std::pair<std::string, std::uint64_t>> channels) {
        UnreadList unread;
        for (auto& [name, count] : channels) {
            unread.channels.push_back({"id-" + name, name, count});
            unread.total += count;
        }
        return unread;
    };
    struct Case {
        UnreadList unread;
        std::string title;
        std::string body;
        // The chats its buttons act on: the ones it names.
        std::vector<std::string> chats;
    };
    // One channel puts its name in the title and the count in the body; several put the total in
    // the title and the names in the body. At most three are named: five channels give "x1, x2, x3
    // and 2 more", and only those three ids go into `chats`. Singular or plural follows the total,
    // so counts 1 and 0 give "1 new message", yet the channel with 0 is still named because the
    // list is taken as given. Names with markup characters pass through unchanged.
    const Case cases[] = {
        {list({{"general", 1}}), "#general", "1 new message", {"id-general"}},
        {list({{"general", 4}}), "#general", "4 new messages", {"id-general"}},
        {list({{"Unknown Channel", 2}}), "#Unknown Channel", "2 new messages", {"id-Unknown Channel"}},
        {list({{"a", 2}, {"b", 1}}), "3 new messages", "In a, b", {"id-a", "id-b"}},
        {list({{"a", 1}, {"b", 0}}), "1 new message", "In a, b", {"id-a", "id-b"}},
        {list({{"a", 1}, {"b", 1}, {"c", 1}}), "3 new messages", "In a, b, c", {"id-a", "id-b", "id-c"}},
        {list({{"x1", 1}, {"x2", 1}, {"x3", 1}, {"x4", 1}, {"x5", 1}}),
         "5 new messages",
         "In x1, x2, x3 and 2 more",
         {"id-x1", "id-x2", "id-x3"}},
        {list({{"<b>&", 1}, {"q\"", 1}, {"r", 1}, {"s", 1}}),
         "4 new messages",
         "In <b>&, q\", r and 1 more",
         {"id-<b>&", "id-q\"", "id-r"}},
    };
    for (const auto& c : cases) {
        const Notification notification = tessalune::sync::new_message_notification(c.unread);
        EXPECT_EQ(notification.title, c.title);
        EXPECT_EQ(notification.body, c.body);
        EXPECT_EQ(notification.icon, "tessalune");
        EXPECT_EQ(notification.group, "tessalune-messages");
        EXPECT_EQ(notification.chats, c.chats) << c.title;
        EXPECT_TRUE(notification.mark_read);
        // Depends on the number of channels in the list, not on how many have unread messages: the
        // pair with counts 1 and 0 gets no reply.
        EXPECT_EQ(notification.reply, c.unread.channels.size() == 1)
            << "Reply only for one chat: " << c.title;
    }
}

} // namespace
