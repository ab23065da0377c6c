#include "bridge/dispatcher.hpp"
#include "commands/background_sync.hpp"
#include "commands/commands.hpp"
#include "runtime/runtime.hpp"
#include "support/bridge_harness.hpp"
#include "support/conditions.hpp"
#include "support/fake_app_handle.hpp"
#include "support/test_http_server.hpp"
#include "sync/background_service.hpp"
#include "sync/sync_timing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::Json;
using tessalune::bridge::Answer;
using tessalune::runtime::Runtime;
using tessalune::sync::BackgroundService;
using tessalune::sync::SyncTiming;
using tessalune::testing::FakeAppHandle;
using tessalune::testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStopped = R"({"running":false,"last_sync_at":null,"messages_sent":0,"errors":0})";
constexpr std::string_view kRunning = R"({"running":true,"last_sync_at":null,"messages_sent":0,"errors":0})";

template <class Predicate>
bool eventually(Predicate done) {
    return tessalune::testing::wait_until(std::move(done));
}

asio::awaitable<void> inspect_into(BackgroundService& service,
                                   std::promise<BackgroundService::Inspection>& out) {
    auto inspection = co_await service.inspect();
    out.set_value(std::move(inspection));
}

// The four commands bound to a service of the test's own, whose timer "second" the test
// chooses, dispatched with a fake desktop against a scripted backend.
class SyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override { use_second(1h); }

    // A task still waiting for a response when its runtime is destroyed would be resumed on a
    // pool that no longer exists: every test ends with the service stopped and its task gone.
    void TearDown() override {
        call("bg_service_stop");
        EXPECT_TRUE(eventually([&] { return inspect().live_tasks == 0; }));
        m_app->stop();
    }

    // Rebuilds the service with this length of a timer second.
    void use_second(std::chrono::nanoseconds second) {
        m_dispatcher.reset();
        BackgroundService::Options options;
        options.timing = SyncTiming{second};
        options.error_lines = [](std::string_view) {};
        m_service = std::make_unique<BackgroundService>(options);
        auto registry = std::make_shared<tessalune::bridge::CommandRegistry>();
        tessalune::commands::bind_background_sync_commands(*registry, *m_service);
        tessalune::commands::bind_unavailable_commands(*registry);
        m_dispatcher = std::make_unique<tessalune::bridge::Dispatcher>(registry, m_ui, m_runtime);
        m_server.route("/health", 200, "{}");
        m_server.route("/api/channels", 200, "[]");
        m_server.route("/api/keys/bundle/u1", 200, R"({"one_time_pre_key_count":50})");
    }

    void dispatch(std::string name, Json payload, std::function<void(Answer)> sink) {
        tessalune::bridge::Responder responder(std::move(sink));
        m_dispatcher->dispatch(
            tessalune::bridge::Call{std::move(name), std::move(payload), std::move(responder), m_app});
    }

    std::string call(std::string name, Json payload = Json::object()) {
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        dispatch(std::move(name), std::move(payload),
                 [answered](Answer answer) { answered->set_value(std::move(answer)); });
        if (future.wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("call was not answered in time");
        }
        const auto answer = future.get();
        return answer.ok ? answer.json_text() : "rejected: " + answer.json;
    }

    Json start_args(const std::string& url, std::string cookie = "one") const {
        return Json{{"backendUrl", url}, {"sessionCookie", std::move(cookie)}, {"userId", "u1"}};
    }

    BackgroundService::Inspection inspect() {
        std::promise<BackgroundService::Inspection> promise;
        auto future = promise.get_future();
        m_runtime.spawn(inspect_into(*m_service, promise));
        if (future.wait_for(10s) != std::future_status::ready) {
            throw std::runtime_error("inspection did not finish");
        }
        return future.get();
    }

    bool tasks_settle() {
        return eventually([&] {
            const auto state = inspect();
            return state.live_tasks == (state.running_flag ? 1 : 0);
        });
    }

    // Declared first so that they are destroyed last, after the runtime has torn down every
    // task that refers to them.
    std::shared_ptr<FakeAppHandle> m_app = std::make_shared<FakeAppHandle>();
    TestHttpServer m_server;
    Runtime m_runtime{2, 1};
    tessalune::testing::InlineUiExecutor m_ui;
    std::unique_ptr<BackgroundService> m_service;
    std::unique_ptr<tessalune::bridge::Dispatcher> m_dispatcher;
};

TEST_F(SyncServiceTest, StatusFollowsStartAndStopAndNothingElse) {
    EXPECT_EQ(call("bg_service_status"), kStopped);
    EXPECT_EQ(call("bg_service_stop"), "null");
    EXPECT_EQ(call("bg_service_status"), kStopped);
    EXPECT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    EXPECT_EQ(call("bg_service_status"), kRunning);
    ASSERT_TRUE(m_app->wait_for_count("tessalune:bg-sync", 1));
    EXPECT_EQ(call("bg_service_status"), kRunning);
    EXPECT_EQ(call("bg_service_stop"), "null");
    EXPECT_EQ(call("bg_service_status"), kStopped);
    EXPECT_TRUE(tasks_settle());
}

TEST_F(SyncServiceTest, ArgumentsAreStoredWithTheirDefaults) {
    struct Case {
        Json extra;
        std::uint64_t interval;
        bool notifications;
    };
    const Case cases[] = {
        {Json::object(), 30, true},
        {Json{{"syncIntervalSecs", nullptr}, {"enableNotifications", nullptr}}, 30, true},
        {Json{{"syncIntervalSecs", 0}, {"enableNotifications", false}}, 0, false},
        {Json{{"syncIntervalSecs", 3600}}, 3600, true},
    };
    for (const auto& c : cases) {
        auto args = start_args(m_server.url());
        args.update(c.extra);
        ASSERT_EQ(call("bg_service_start", args), "null");
        const auto state = inspect();
        ASSERT_TRUE(state.config.has_value());
        EXPECT_EQ(state.config->sync_interval_secs, c.interval);
        EXPECT_EQ(state.config->enable_notifications, c.notifications);
        EXPECT_EQ(state.config->session_cookie, "one");
        ASSERT_EQ(call("bg_service_stop"), "null");
    }
    EXPECT_EQ(call("bg_service_start", Json{{"backendUrl", "x"}}).rfind("rejected: ", 0), 0U);
    EXPECT_FALSE(inspect().running_flag);
}

TEST_F(SyncServiceTest, ASecondStartChangesNothingAndUpdateOnlyReplacesTheConfiguration) {
    TestHttpServer other;
    ASSERT_EQ(call("bg_service_update_session", start_args(other.url(), "early")), "null");
    EXPECT_EQ(call("bg_service_status"), kStopped);
    EXPECT_EQ(inspect().config->session_cookie, "early");
    EXPECT_TRUE(other.requests().empty()) << "an update must never start the service";

    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    EXPECT_EQ(inspect().config->backend_url, m_server.url());
    ASSERT_EQ(call("bg_service_start", start_args(other.url(), "second")), "null");
    const auto state = inspect();
    EXPECT_EQ(state.config->backend_url, m_server.url());
    EXPECT_EQ(state.config->session_cookie, "one");
    EXPECT_EQ(state.live_tasks, 1);
    ASSERT_TRUE(m_app->wait_for_count("tessalune:bg-sync", 1));
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(SyncServiceTest, TheFirstCycleRunsAtOnceAndAStartAfterAStopSpawnsAFreshTask) {
    // A timer second of an hour: a second cycle of the same task would take ten hours.
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    ASSERT_TRUE(m_server.wait_for_count("/health", 1));
    ASSERT_EQ(call("bg_service_stop"), "null");
    ASSERT_TRUE(tasks_settle());
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    EXPECT_TRUE(m_server.wait_for_count("/health", 2));
    EXPECT_EQ(call("bg_service_status"), kRunning);
    EXPECT_EQ(inspect().live_tasks, 1);
}

// A failed event is logged and the cycle goes on; a failure the cycle does not expect (here the
// hand-over of the unread count to the UI thread) ends the task.
TEST_F(SyncServiceTest, ATaskThatDiesOfAFaultReportsNotRunningAndStartsAgain) {
    m_app->fail_calls(true);
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    ASSERT_TRUE(eventually([&] { return inspect().live_tasks == 0; }));
    EXPECT_EQ(call("bg_service_status"), kStopped);
    m_app->fail_calls(false);
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    EXPECT_TRUE(m_server.wait_for_count("/health", 2));
    EXPECT_EQ(call("bg_service_status"), kRunning);
    EXPECT_EQ(inspect().live_tasks, 1);
}

TEST(SyncPeriod, TenSecondsAtLeastAndNoUpperBoundInPractice) {
    const SyncTiming seconds;
    const std::pair<std::uint64_t, std::chrono::nanoseconds> cases[] = {
        {0, 10s}, {1, 10s}, {5, 10s}, {10, 10s}, {11, 11s}, {30, 30s}, {3600, 3600s},
    };
    for (const auto& [interval, period] : cases) {
        EXPECT_EQ(tessalune::sync::sync_period(interval, seconds), period) << interval;
    }
    const auto longest = tessalune::sync::sync_period(std::numeric_limits<std::uint64_t>::max(), seconds);
    EXPECT_GE(longest, std::chrono::hours(24 * 365 * 49));
    EXPECT_EQ(tessalune::sync::sync_period(0, SyncTiming{2ms}), 20ms);
}

TEST_F(SyncServiceTest, ASlowCycleIsFollowedByTheMissedTicksAndTheScheduleKeepsItsDueTimes) {
    // One timer second is 25 ms, so the period is 250 ms. The first health check takes 850 ms:
    // the ticks due at 250, 500 and 750 ms fire back to back when it ends, and the next one
    // waits for its own due time at 1000 ms. A timer that counted from the end of a cycle
    // would start the second cycle only at 1100 ms.
    use_second(25ms);
    m_server.route("/health", 200, "{}", 850ms);
    auto args = start_args(m_server.url());
    args["syncIntervalSecs"] = 10;
    const auto started = Clock::now();
    ASSERT_EQ(call("bg_service_start", args), "null");
    ASSERT_TRUE(m_server.wait_for_count("/health", 1));
    m_server.route("/health", 200, "{}");
    ASSERT_TRUE(m_server.wait_for_count("/health", 5));
    ASSERT_EQ(call("bg_service_stop"), "null");
    std::vector<Clock::duration> health;
    for (const auto& request : m_server.requests()) {
        if (request.path == "/health") {
            health.push_back(request.at - started);
        }
    }
    // Timers never fire early, so the lower bounds are exact. The caught-up cycles follow the
    // slow one back to back: together they take less than one period, where a timer counting
    // from the end of a cycle would space each of them a whole period apart. (Measured against
    // the period rather than the next due time, a machine busy enough to delay them, as a
    // sanitizer build beside the fuzz targets is, does not fail the test.)
    EXPECT_GE(health[1], 850ms);
    EXPECT_LT(health[3] - health[1], 250ms) << "the missed ticks did not fire back to back";
    EXPECT_GE(health[4], 1000ms) << "the schedule moved";
}

TEST_F(SyncServiceTest, AnUpdatedCookieIsUsedFromTheNextCycleAndTheIntervalStaysAsStarted) {
    use_second(5ms); // the default interval of 30 gives a period of 150 ms
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url(), "one")), "null");
    ASSERT_TRUE(m_server.wait_for_count("/health", 1));
    auto update = start_args(m_server.url(), "two");
    update["syncIntervalSecs"] = 36000; // three minutes in this test's seconds; ignored
    ASSERT_EQ(call("bg_service_update_session", update), "null");
    const auto two_seen = [](const std::vector<TestHttpServer::Request>& all) {
        return std::ranges::count_if(all, [](const auto& r) {
                   return r.path == "/health" && r.header("Cookie") == "session=two";
               }) >= 3;
    };
    ASSERT_TRUE(m_server.wait_until(two_seen));
    ASSERT_EQ(call("bg_service_stop"), "null");
    ASSERT_TRUE(tasks_settle());
    // Every cycle sends one cookie on all three of its requests, "one" before "two".
    const auto requests = m_server.requests();
    // A stop may cut the last cycle short; only whole cycles are compared.
    bool switched = false;
    for (std::size_t i = 0; i + 2 < requests.size(); i += 3) {
        const auto cookie = requests[i].header("Cookie");
        EXPECT_EQ(requests[i + 1].header("Cookie"), cookie);
        EXPECT_EQ(requests[i + 2].header("Cookie"), cookie);
        if (cookie == "session=two") {
            switched = true;
        } else {
            EXPECT_FALSE(switched) << "a cycle went back to the old cookie";
        }
    }
}

TEST_F(SyncServiceTest, UnreadMessagesLeftUnreadAreReportedOnEveryCycle) {
    use_second(5ms);
    m_server.route("/api/channels", 200, R"([{"id":"c1","name":"general","unread_count":2}])");
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    ASSERT_TRUE(
        m_app->wait_for_count("tessalune:bg-sync", 3, R"({"event_type":"sync_complete","detail":""})"));
    ASSERT_EQ(call("bg_service_stop"), "null");
    ASSERT_TRUE(tasks_settle());
    std::size_t unread = 0;
    std::size_t complete = 0;
    for (const auto& event : m_app->events()) {
        unread += event.name == "tessalune:unread-count" ? 1 : 0;
        complete += event.payload == R"({"event_type":"sync_complete","detail":""})" ? 1 : 0;
    }
    EXPECT_EQ(unread, complete);
    EXPECT_EQ(m_app->notifications().size(), complete);
}

TEST_F(SyncServiceTest, StopAbandonsARequestInFlightAndNothingMoreIsReported) {
    m_server.route("/api/channels", 200, "[]", 60s);
    ASSERT_EQ(call("bg_service_start", start_args(m_server.url())), "null");
    ASSERT_TRUE(m_server.wait_for_count("/api/channels", 1));
    ASSERT_EQ(call("bg_service_stop"), "null");
    EXPECT_TRUE(tasks_settle()) << "the task waited for the response";
    EXPECT_EQ(inspect().live_tasks, 0);
    EXPECT_TRUE(m_app->events().empty());
    EXPECT_EQ(m_server.count("/api/keys/bundle/u1"), 0U);
}

TEST_F(SyncServiceTest, OverlappingStartsAndStopsLeaveFlagSlotStatusAndTaskInAgreement) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        constexpr int kCalls = 40;
        std::atomic<int> answered{0};
        for (int i = 0; i < kCalls; ++i) {
            const bool start = (random() % 2) == 0;
            dispatch(start ? "bg_service_start" : "bg_service_stop",
                     start ? start_args(m_server.url()) : Json::object(),
                     [&answered](Answer) { ++answered; });
        }
        ASSERT_TRUE(eventually([&] { return answered.load() == kCalls; }));
        const auto state = inspect();
        EXPECT_EQ(state.running_flag, state.task_slot_filled) << "round " << round;
        EXPECT_EQ(state.running_flag, state.status_running) << "round " << round;
        EXPECT_EQ(call("bg_service_status"), state.running_flag ? kRunning : kStopped);
        // Cancelled tasks unwind at their next suspension point; none may run on unowned.
        EXPECT_TRUE(tasks_settle()) << "round " << round;
    }
    ASSERT_EQ(call("bg_service_stop"), "null");
    EXPECT_TRUE(tasks_settle());
    EXPECT_EQ(inspect().live_tasks, 0);
}

TEST_F(SyncServiceTest, AStormOfCallsFromSeveralThreadsLeavesNoTaskWithoutItsHandle) {
    // A period of 10 ms, so the tasks that the storm starts run cycles against the backend
    // while later calls stop them.
    use_second(1ms);
    TestHttpServer other;
    other.route("/health", 200, "{}");
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 250;
    constexpr std::array kNames = {"bg_service_start", "bg_service_stop", "bg_service_update_session",
                                   "bg_service_status"};
    // Shared with the answer sinks, which must stay valid even if the test gives up on them.
    struct Counts {
        std::atomic<int> answered{0};
        std::atomic<int> wrong{0};
    };
    const auto counts = std::make_shared<Counts>();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(1000 + t);
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::string name = kNames[random() % kNames.size()];
                const bool needs_config = name == "bg_service_start" || name == "bg_service_update_session";
                const auto& url = random() % 2 == 0 ? m_server.url() : other.url();
                dispatch(name, needs_config ? start_args(url, "c" + std::to_string(i)) : Json::object(),
                         [counts, name](Answer answer) {
                             const bool fine =
                                 name == "bg_service_status"
                                     ? answer.ok && (answer.json == kRunning || answer.json == kStopped)
                                     : answer.ok && answer.json == "null";
                             counts->wrong += fine ? 0 : 1;
                             ++counts->answered;
                         });
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(eventually([&] { return counts->answered.load() == kThreads * kCallsPerThread; }));
    EXPECT_EQ(counts->wrong.load(), 0);
    const auto state = inspect();
    EXPECT_EQ(state.running_flag, state.task_slot_filled);
    EXPECT_EQ(state.running_flag, state.status_running);
    EXPECT_EQ(call("bg_service_status"), state.running_flag ? kRunning : kStopped);
    EXPECT_TRUE(tasks_settle()) << "a task runs on without its handle in the slot";

    ASSERT_EQ(call("bg_service_stop"), "null");
    EXPECT_TRUE(eventually([&] { return inspect().live_tasks == 0; })) << "a task was orphaned";
    const auto stopped = inspect();
    EXPECT_FALSE(stopped.running_flag || stopped.task_slot_filled || stopped.status_running);
    EXPECT_EQ(call("bg_service_status"), kStopped);
}

} // namespace
