// A soak of the background sync service: thousands of cycles at a short period against a backend
// that rotates, request by request, between healthy answers and every way an answer can fail.
// It prints the resident set size as the cycles go by and exits non-zero on the first broken
// promise: a task that stops cycling, a task left behind, events out of order, status counters
// that moved, or memory that keeps growing. See bench/README.md.
#include "../../tests/unit/support/fake_app_handle.hpp"
#include "../../tests/unit/support/test_http_server.hpp"
#include "runtime/runtime.hpp"
#include "sync/background_service.hpp"
#include "sync/sync_report.hpp"

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <malloc.h>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tessalune;
using namespace std::chrono_literals;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;
using Fault = TestHttpServer::Fault;

constexpr std::string_view kCookie = "soak-cookie-7f3a";
constexpr std::string_view kUserId = "u1";
// The client's body limit; a "huge" body is a little more.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;

struct Settings {
    long cycles = 10000;
    long report_every = 500;
    // One second of the sync timer; the period is ten of them.
    std::chrono::microseconds second{1000};
    std::chrono::milliseconds request_timeout{200};
    // Allowed growth of the resident set from the first report to the end; 0 skips the check.
    long max_rss_growth_kib = 32 * 1024;
};

enum class Mode { healthy, down, slow, server_error, garbage, huge, reset_mid_body };
constexpr std::array kModeNames = {"healthy",      "down",      "slow",          "500",
                                   "garbage JSON", "huge body", "reset mid-body"};

// The rotation, request by request. Its length is prime to three, so each fault lands on each
// of the cycle's three requests in turn.
constexpr std::array kRotation = {
    Mode::healthy,        Mode::down,           Mode::healthy, Mode::server_error, Mode::healthy,
    Mode::garbage,        Mode::healthy,        Mode::healthy, Mode::slow,         Mode::healthy,
    Mode::reset_mid_body, Mode::healthy,        Mode::healthy, Mode::huge,         Mode::healthy,
    Mode::down,           Mode::healthy,        Mode::garbage, Mode::healthy,      Mode::server_error,
    Mode::healthy,        Mode::reset_mid_body, Mode::healthy, Mode::healthy,      Mode::healthy,
};

// The faulty backend: a real HTTP server on 127.0.0.1 answering by the rotation above.
class FaultyBackend {
public:
    explicit FaultyBackend(std::chrono::milliseconds timeout) : m_slow(timeout * 20) {
        m_server.script([this](const TestHttpServer::Request& request) { return answer(request); });
    }

    std::string url() const { return m_server.url(); }
    TestHttpServer& server() { return m_server; }
    long served(Mode mode) const { return m_served[static_cast<std::size_t>(mode)].load(); }

private:
    TestHttpServer::Route answer(const TestHttpServer::Request& request) {
        const long n = m_next++;
        const Mode mode = kRotation[static_cast<std::size_t>(n) % kRotation.size()];
        ++m_served[static_cast<std::size_t>(mode)];
        switch (mode) {
        case Mode::healthy:
            return healthy(request.path, n);
        case Mode::down:
            return {200, "{}", 0ms, Fault::reset_at_once};
        case Mode::slow:
            // Well beyond the timeout; the server gives up as soon as the client hangs up.
            return {200, "{}", m_slow};
        case Mode::server_error:
            return {500, R"({"error":"internal"})"};
        case Mode::garbage:
            return {200, R"([{"id":"c1","unread_count":)"};
        case Mode::huge: {
            // Sixteen blocks of 1 MiB and one byte: just over the limit.
            TestHttpServer::Route route{200, std::string(kBodyLimit / 16 + 1, ' ')};
            route.repeat = 16;
            return route;
        }
        case Mode::reset_mid_body:
            return {200, std::string(4096, ' ') + "{}", 0ms, Fault::reset_mid_body};
        }
        return {};
    }

    // Healthy answers vary, so every report of the cycle is exercised: no unread channels, one,
    // several; plenty of pre-keys or too few.
    static TestHttpServer::Route healthy(const std::string& path, long n) {
        if (path == "/health") {
            return {200, R"({"status":"ok"})"};
        }
        if (path == "/api/channels") {
            switch (n % 4) {
            case 0:
                return {200, "[]"};
            case 1:
                return {200, R"([{"id":"c1","name":"general","unread_count":1}])"};
            case 2:
                return {200,
                        R"([{"id":"c1","name":"a","unread_count":2},{"id":"c2","name":"b","unread_count":0},)"
                        R"({"id":"c3","name":"c","unread_count":3},{"id":"c4","name":"d","unread_count":1},)"
                        R"({"id":"c5","name":"e","unread_count":1}])"};
            default:
                return {200, R"({"not":"a list"})"};
            }
        }
        if (path == fmt::format("/api/keys/bundle/{}", kUserId)) {
            return {200, n % 2 == 0 ? R"({"one_time_pre_key_count":5})" : R"({"one_time_pre_key_count":50})"};
        }
        return {404, "{}"};
    }

    TestHttpServer m_server;
    std::chrono::milliseconds m_slow;
    std::atomic<long> m_next{0};
    std::array<std::atomic<long>, kModeNames.size()> m_served{};
};

// The desktop, as a test double (the soak has no display): the focus question is answered on a
// UI thread of its own (never focused, so every unread poll raises a notification), and events,
// notifications and "[BG]" lines are checked as they arrive and tallied, never stored, so the
// double's memory stays flat however long the soak runs.
class TallyingAppHandle : public testing::FakeAppHandle {
public:
    struct Tally {
        long cycles = 0; // "sync_complete" events
        long errors = 0; // "error" sync events
        long unread_events = 0;
        long new_messages = 0;
        long keys_low = 0;
        long notifications = 0;
        std::map<std::string, long> lines; // "[BG] ..." lines by their prefix
        long body_limit_failures = 0;      // poll or key-check lines for a body over the limit
        long violations = 0;
        std::vector<std::string> first_violations;
    };

    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        if (event == sync::kUnreadCountEventName) {
            on_unread(payload);
        } else if (event == sync::kSyncEventName) {
            on_sync_event(payload.value("event_type", ""), payload.value("detail", ""));
        } else {
            violation(fmt::format("unexpected event {}", event));
        }
    }

    void notify(const bridge::Notification&) override {
        std::lock_guard lock(m_mutex);
        ++m_tally.notifications;
        if (m_phase != Phase::unread_reported) {
            violation("a notification outside an unread report");
        }
        m_phase = Phase::notified;
    }

    void line(std::string_view text) {
        std::lock_guard lock(m_mutex);
        if (text.find(kCookie) != std::string_view::npos) {
            violation("a [BG] line carries the session cookie");
        }
        const auto prefix_end = text.find(": ");
        ++m_tally.lines[std::string(text.substr(0, prefix_end))];
        if (text.find("larger than") != std::string_view::npos) {
            ++m_tally.body_limit_failures;
        }
    }

    Tally tally() const {
        std::lock_guard lock(m_mutex);
        return m_tally;
    }

private:
    // Where the current cycle's reports stand; each cycle reports in this order.
    enum class Phase { start, health_failed, unread_reported, notified, new_messages, keys_low };

    void on_unread(const Json& payload) {
        ++m_tally.unread_events;
        if (m_phase != Phase::start && m_phase != Phase::health_failed) {
            violation("an unread count after a later report of the same cycle");
        }
        std::uint64_t sum = 0;
        for (const auto& channel : payload.at("channels")) {
            sum += channel.at("unread_count").get<std::uint64_t>();
        }
        m_unread_total = payload.at("total").get<std::uint64_t>();
        if (sum != m_unread_total || m_unread_total == 0) {
            violation(fmt::format("unread total {} against channel counts {}", m_unread_total, sum));
        }
        m_phase = Phase::unread_reported;
    }

    void on_sync_event(const std::string& type, const std::string& detail) {
        if (type == "error") {
            ++m_tally.errors;
            if (m_phase != Phase::start) {
                violation("an error event after other reports of the cycle");
            }
            if (detail != "Backend health check failed" && !detail.starts_with("Backend unreachable: ")) {
                violation(fmt::format("error detail \"{}\"", detail));
            }
            // The health check reads the status only; the body's size cannot fail it.
            if (detail.find("larger than") != std::string::npos) {
                violation("the health check read the body: " + detail);
            }
            m_phase = Phase::health_failed;
        } else if (type == "new_messages") {
            ++m_tally.new_messages;
            if (m_phase != Phase::notified) {
                violation("new_messages without an unread count and a notification before it");
            }
            if (detail != fmt::format("{} new messages", m_unread_total)) {
                violation(
                    fmt::format("new_messages detail \"{}\" for a total of {}", detail, m_unread_total));
            }
            m_phase = Phase::new_messages;
        } else if (type == "keys_need_refresh") {
            ++m_tally.keys_low;
            if (m_phase == Phase::unread_reported || m_phase == Phase::notified ||
                m_phase == Phase::keys_low) {
                violation("keys_need_refresh out of order");
            }
            m_phase = Phase::keys_low;
        } else if (type == "sync_complete") {
            ++m_tally.cycles;
            if (m_phase == Phase::unread_reported || m_phase == Phase::notified || !detail.empty()) {
                violation("a cycle completed halfway through its unread report");
            }
            m_phase = Phase::start;
        } else {
            violation(fmt::format("unknown sync event type \"{}\"", type));
        }
    }

    void violation(std::string what) {
        if (++m_tally.violations <= 10) {
            m_tally.first_violations.push_back(fmt::format("cycle {}: {}", m_tally.cycles + 1, what));
        }
    }

    mutable std::mutex m_mutex;
    Tally m_tally;
    Phase m_phase = Phase::start;
    std::uint64_t m_unread_total = 0;
};

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Runs one of the service's operations on the runtime and waits for it, with a deadline.
template <class T>
T await_on(runtime::Runtime& runtime, asio::awaitable<T> operation) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn([](asio::awaitable<T> op, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            out->set_value();
        } else {
            out->set_value(co_await std::move(op));
        }
    }(std::move(operation), promise));
    if (future.wait_for(30s) != std::future_status::ready) {
        throw std::runtime_error("a service operation did not finish in 30 s");
    }
    return future.get();
}

class Soak {
public:
    explicit Soak(const Settings& settings) : m_settings(settings), m_backend(settings.request_timeout) {
        sync::BackgroundService::Options options;
        options.timing.second = settings.second;
        options.timing.request_timeout = settings.request_timeout;
        options.error_lines = [app = m_app](std::string_view line) { app->line(line); };
        m_service = std::make_unique<sync::BackgroundService>(std::move(options));
        m_app->set_focused(false);
    }

    int run() {
        sync::SyncConfig config;
        config.backend_url = m_backend.url();
        config.session_cookie = std::string(kCookie);
        config.user_id = std::string(kUserId);
        config.sync_interval_secs = 0; // the shortest period
        fmt::print("soak: {} cycles, period {} us, request timeout {} ms\n", m_settings.cycles,
                   (m_settings.second * 10).count(), m_settings.request_timeout.count());
        fmt::print("{:>8} {:>10}\n", "cycles", "rss_kib");
        const std::shared_ptr<bridge::AppHandle> app = m_app;
        await_on(m_runtime, m_service->start(config, app, m_runtime));
        std::optional<long> first_rss;
        long last_rss = 0;
        long max_rss = 0;
        for (long target = m_settings.report_every; target <= m_settings.cycles;
             target += m_settings.report_every) {
            if (!wait_for_cycles(target)) {
                break;
            }
            // An update mid-run, as the page does when its session changes, on every report.
            await_on(m_runtime, m_service->update_session(config));
            check_running();
            last_rss = resident_kib();
            max_rss = std::max(max_rss, last_rss);
            first_rss = first_rss.value_or(last_rss);
            fmt::print("{:>8} {:>10}\n", m_app->tally().cycles, last_rss);
            std::fflush(stdout);
        }
        await_on(m_runtime, m_service->stop());
        check_stopped();
        check_tally();
        if (first_rss) {
            fmt::print("rss_kib: first report {}, end {}, max {}\n", *first_rss, last_rss, max_rss);
            if (m_settings.max_rss_growth_kib > 0 && last_rss - *first_rss > m_settings.max_rss_growth_kib) {
                fail(fmt::format("the resident set grew by {} KiB", last_rss - *first_rss));
            }
        }
        for (const auto& what : m_failures) {
            fmt::print(stderr, "soak: FAILED: {}\n", what);
        }
        fmt::print("soak: {}\n", m_failures.empty() ? "ok" : "FAILED");
        return m_failures.empty() ? 0 : 1;
    }

private:
    void fail(std::string what) { m_failures.push_back(std::move(what)); }

    // A cycle lasts at most three request timeouts; a task that completes none in several
    // times that is stuck.
    bool wait_for_cycles(long target) {
        const auto quiet_limit = std::max<Clock::duration>(m_settings.request_timeout * 3 * 10, 30s);
        long seen = m_app->tally().cycles;
        auto last_progress = Clock::now();
        while (seen < target) {
            std::this_thread::sleep_for(5ms);
            const long now = m_app->tally().cycles;
            if (now != seen) {
                seen = now;
                last_progress = Clock::now();
            } else if (Clock::now() - last_progress > quiet_limit) {
                fail(fmt::format("no cycle completed for {} s after cycle {}: the task is stuck",
                                 std::chrono::duration_cast<std::chrono::seconds>(quiet_limit).count(),
                                 seen));
                return false;
            }
        }
        return true;
    }

    void check_running() {
        const auto state = await_on(m_runtime, m_service->inspect());
        if (!state.running_flag || !state.task_slot_filled || !state.status_running ||
            state.live_tasks != 1) {
            fail(fmt::format("while running: flag {}, slot {}, status {}, live tasks {}", state.running_flag,
                             state.task_slot_filled, state.status_running, state.live_tasks));
        }
        check_status(true);
    }

    void check_stopped() {
        // A cancelled task unwinds at its next suspension point, soon but not at once.
        const auto until = Clock::now() + 30s;
        auto state = await_on(m_runtime, m_service->inspect());
        while (state.live_tasks != 0 && Clock::now() < until) {
            std::this_thread::sleep_for(1ms);
            state = await_on(m_runtime, m_service->inspect());
        }
        if (state.running_flag || state.task_slot_filled || state.status_running || state.live_tasks != 0) {
            fail(fmt::format("after the stop: flag {}, slot {}, status {}, live tasks {}", state.running_flag,
                             state.task_slot_filled, state.status_running, state.live_tasks));
        }
        check_status(false);
        // The task's client went with it, and with the client its connections.
        auto& server = m_backend.server();
        if (!server.wait_for_closed(server.connections_accepted())) {
            fail(fmt::format("{} of {} connections still open after the stop",
                             server.connections_accepted() - server.connections_closed(),
                             server.connections_accepted()));
        }
    }

    // The cycle reports only through events and lines: the status counters never move.
    void check_status(bool running) {
        const auto status = sync::status_json(await_on(m_runtime, m_service->status()));
        const Json expected = {
            {"running", running}, {"last_sync_at", nullptr}, {"messages_sent", 0}, {"errors", 0}};
        if (status != expected) {
            fail("status " + status.dump());
        }
    }

    void check_tally() {
        const auto tally = m_app->tally();
        const auto lines = [&](const char* prefix) {
            const auto it = tally.lines.find(prefix);
            return it == tally.lines.end() ? 0L : it->second;
        };
        fmt::print("cycles {}, error events {}, unread events {}, notifications {}, new_messages {}, "
                   "keys_need_refresh {}\n",
                   tally.cycles, tally.errors, tally.unread_events, tally.notifications, tally.new_messages,
                   tally.keys_low);
        for (std::size_t i = 0; i < kModeNames.size(); ++i) {
            const long served = m_backend.served(static_cast<Mode>(i));
            fmt::print("  {:<15} {:>7} answers\n", kModeNames[i], served);
            if (served == 0) {
                fail(fmt::format("the backend never answered \"{}\"", kModeNames[i]));
            }
        }
        for (const auto& [prefix, count] : tally.lines) {
            fmt::print("  {:<32} {:>7} lines\n", prefix, count);
        }
        for (const auto& what : tally.first_violations) {
            fail(what);
        }
        if (tally.violations > static_cast<long>(tally.first_violations.size())) {
            fail(fmt::format("{} more report violations",
                             tally.violations - static_cast<long>(tally.first_violations.size())));
        }
        if (tally.cycles < m_settings.cycles) {
            fail(fmt::format("only {} of {} cycles completed", tally.cycles, m_settings.cycles));
        }
        // A health failure writes its line and emits its event with no suspension between them,
        // so a stop can never separate the two.
        if (lines("[BG] Queue drain failed") != tally.errors) {
            fail(fmt::format("{} health-check lines against {} error events",
                             lines("[BG] Queue drain failed"), tally.errors));
        }
        // Only the cycle that the stop cut short may have left its unread report unfinished.
        if (tally.new_messages > tally.notifications || tally.notifications > tally.unread_events ||
            tally.unread_events > tally.new_messages + 1) {
            fail("unread events, notifications and new_messages do not pair up");
        }
        // On a busy machine a body over the limit may end in a timeout before the limit is
        // reached, so body-limit failures are counted but not required.
        fmt::print("body-limit failures {}\n", tally.body_limit_failures);
        if (tally.errors == 0 || tally.unread_events == 0 || tally.keys_low == 0 ||
            lines("[BG] Message poll failed") == 0 || lines("[BG] Key health check failed") == 0) {
            fail("a kind of report never happened: the rotation did not reach every step");
        }
    }

    Settings m_settings;
    std::shared_ptr<TallyingAppHandle> m_app = std::make_shared<TallyingAppHandle>();
    FaultyBackend m_backend;
    std::unique_ptr<sync::BackgroundService> m_service;
    // Last, so it is destroyed first: no task outlives the objects it refers to.
    runtime::Runtime m_runtime{2, 1};
    std::vector<std::string> m_failures;
};

bool parse_long(std::string_view text, long& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

} // namespace

int main(int argc, char** argv) {
    // The resident set is read for leaks, so it must not keep a high-water mark. By default
    // glibc raises its mmap threshold to the size of the largest block freed (up to 32 MiB), and
    // from then on keeps blocks that large in its heaps once they are freed: the first body near
    // the limit would add tens of MiB at a moment that depends on the timing. A fixed threshold
    // gives every block of 1 MiB or more back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        long value = 0;
        if (i + 1 >= argc || !parse_long(argv[i + 1], value)) {
            fmt::print(stderr, "usage: soak [--cycles N] [--report-every N] [--second-us N] [--timeout-ms N] "
                               "[--max-rss-growth-kib N]\n");
            return 2;
        }
        ++i;
        if (option == "--cycles") {
            settings.cycles = value;
        } else if (option == "--report-every") {
            settings.report_every = std::max(value, 1L);
        } else if (option == "--second-us") {
            settings.second = std::chrono::microseconds(value);
        } else if (option == "--timeout-ms") {
            settings.request_timeout = std::chrono::milliseconds(std::max(value, 1L));
        } else if (option == "--max-rss-growth-kib") {
            settings.max_rss_growth_kib = value;
        } else {
            fmt::print(stderr, "soak: unknown option {}\n", option);
            return 2;
        }
    }
    try {
        Soak soak(settings);
        return soak.run();
    } catch (const std::exception& error) {
        fmt::print(stderr, "soak: FAILED: {}\n", error.what());
        return 1;
    }
}
