// Round trip of keyring_get_seed through the bridge against a real keyring daemon, and how long
// the UI thread goes without running meanwhile. See bench/README.md; run it through
// tests/integration/keyring/run.sh --session, which gives it a private keyring.
//
// The main thread plays the UI thread: a loop that runs the dispatcher's synchronous work,
// receives the answers, and ticks every millisecond. The largest gap between two ticks is how
// long a frame could have waited. For comparison, the same reads are then made directly on the
// UI thread, as a blocking body would.
#include "bridge/dispatcher.hpp"
#include "commands/commands.hpp"
#include "config/build_config.hpp"
#include "keyring/secret_service_store.hpp"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <vector>

namespace {

using namespace tessalune;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 100;
constexpr int kWarmUp = 5;
constexpr int kBlockingCalls = 20;
constexpr auto kTick = std::chrono::milliseconds(1);
constexpr std::string_view kUser = "bench-user";

class UiLoop : public bridge::UiExecutor {
public:
    void execute(std::move_only_function<void()> fn) override {
        asio::post(m_io,
                   [fn = std::make_shared<std::move_only_function<void()>>(std::move(fn))] { (*fn)(); });
    }
    asio::io_context& io() { return m_io; }

private:
    asio::io_context m_io;
};

// Ticks on the UI loop every millisecond and keeps the largest gap between two ticks.
class Ticker {
public:
    explicit Ticker(asio::io_context& io) : m_timer(io) {}

    void start() {
        m_last = Clock::now();
        m_max_gap = {};
        arm();
    }
    void stop() { m_timer.cancel(); }
    double max_gap_ms() const { return std::chrono::duration<double, std::milli>(m_max_gap).count(); }

private:
    void arm() {
        m_timer.expires_after(kTick);
        m_timer.async_wait([this](std::error_code error) {
            if (error) {
                return;
            }
            const auto now = Clock::now();
            m_max_gap = std::max(m_max_gap, now - m_last);
            m_last = now;
            arm();
        });
    }

    asio::steady_timer m_timer;
    Clock::time_point m_last;
    Clock::duration m_max_gap{};
};

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace

int main() {
    // The benchmark writes an entry; it must never meet the developer's own keyring.
    if (std::getenv("TESSALUNE_TEST_KEYRING_SESSION") == nullptr) {
        std::fprintf(stderr, "run through tests/integration/keyring/run.sh --session %s\n", "keyring_bench");
        return 2;
    }
    commands::CommandServices services;
    services.keyring_store = [] { return std::make_shared<keyring::SecretServiceStore>(); };
    auto registry = commands::make_registry(std::move(services));

    UiLoop ui;
    auto work = asio::make_work_guard(ui.io());
    runtime::Runtime runtime{2, 2};
    bridge::Dispatcher dispatcher(registry, ui, runtime);
    Ticker ticker(ui.io());

    const std::string envelope(1024, 'e');
    std::vector<double> round_trips;
    int failures = 0;
    double bridged_gap = 0;

    // Calls one after another from the UI loop, as the page channel does; each answer is
    // brought back to the UI loop before the next call leaves.
    std::function<void(int)> call = [&](int index) {
        if (index == kWarmUp) {
            ticker.start();
        }
        if (index == kWarmUp + kCalls) {
            bridged_gap = ticker.max_gap_ms();
            ticker.stop();
            work.reset();
            return;
        }
        const auto start = Clock::now();
        bridge::Responder responder([&, index, start](bridge::Answer answer) {
            asio::post(ui.io(), [&, index, start, answer = std::move(answer)] {
                if (index >= kWarmUp) {
                    round_trips.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                }
                if (!answer.ok || answer.json.size() != envelope.size() + 2) {
                    ++failures;
                }
                call(index + 1);
            });
        });
        dispatcher.dispatch(
            bridge::Call{"keyring_get_seed", Json{{"userId", kUser}}, std::move(responder), nullptr});
    };

    bridge::Responder stored([&](bridge::Answer answer) {
        asio::post(ui.io(), [&, ok = answer.ok] {
            if (!ok) {
                std::fprintf(stderr, "storing the benchmark's entry failed\n");
                work.reset();
                ui.io().stop();
                return;
            }
            call(0);
        });
    });
    dispatcher.dispatch(bridge::Call{"keyring_store_seed",
                                     Json{{"userId", kUser}, {"envelopeJson", envelope}}, std::move(stored),
                                     nullptr});
    ui.io().run();
    if (round_trips.size() != kCalls) {
        return 1;
    }

    // The same reads made on the UI thread itself.
    ui.io().restart();
    auto blocking_work = asio::make_work_guard(ui.io());
    double blocking_gap = 0;
    std::vector<double> blocking_times;
    keyring::SecretServiceStore store;
    std::function<void(int)> read = [&](int index) {
        if (index == kBlockingCalls) {
            blocking_gap = ticker.max_gap_ms();
            ticker.stop();
            blocking_work.reset();
            return;
        }
        const auto start = Clock::now();
        auto entry = store.open_entry(config::kIdentifier, fmt::format("e2e-seed:{}", kUser));
        if (!entry || !(*entry)->get_password()) {
            ++failures;
        }
        blocking_times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        asio::post(ui.io(), [&read, index] { read(index + 1); });
    };
    ticker.start();
    asio::post(ui.io(), [&read] { read(0); });
    ui.io().run();

    std::printf("keyring_get_seed through the bridge, %d calls, 1 KiB envelope:\n", kCalls);
    std::printf("  round trip  median %.3f ms   p90 %.3f ms   max %.3f ms\n", percentile(round_trips, 0.5),
                percentile(round_trips, 0.9), percentile(round_trips, 1.0));
    std::printf("  UI thread   longest gap between 1 ms ticks while the calls ran: %.3f ms\n", bridged_gap);
    std::printf("for comparison, the same read made on the UI thread, %d calls:\n", kBlockingCalls);
    std::printf("  read        median %.3f ms\n", percentile(blocking_times, 0.5));
    std::printf("  UI thread   longest gap between 1 ms ticks: %.3f ms\n", blocking_gap);
    if (failures != 0) {
        std::printf("%d calls failed\n", failures);
        return 1;
    }
    return 0;
}
