// Benchmarks of the background sync service. See bench/README.md.
//
// The backend is the tests' scripted HTTP server, run in a child process so that its threads'
// CPU time and allocations are not counted as the client's.
#include "../tests/unit/support/test_http_server.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sync/background_service.hpp"
#include "sync/sync_cycle.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <fstream>
#include <future>
#include <new>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<long> g_cxx_allocations{0};
std::atomic<long> g_curl_allocations{0};

// curl's allocations, counted through curl's own allocator hooks.
void* counting_malloc(std::size_t size) {
    ++g_curl_allocations;
    return std::malloc(size);
}
void* counting_calloc(std::size_t count, std::size_t size) {
    ++g_curl_allocations;
    return std::calloc(count, size);
}
void* counting_realloc(void* memory, std::size_t size) {
    ++g_curl_allocations;
    return std::realloc(memory, size);
}
char* counting_strdup(const char* text) {
    ++g_curl_allocations;
    return ::strdup(text);
}

} // namespace

// Every C++ allocation of the process is counted; the bridge benchmarks in this binary pay one
// relaxed increment per allocation, which is lost in their noise.
void* operator new(std::size_t size) {
    g_cxx_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// The replacement pair allocates with malloc, so free is the matching release; the compiler
// cannot see that once operator new is inlined into a caller, and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using namespace tessalune;
using namespace std::chrono_literals;

// The scripted backend in a child process, forked before the benchmark starts any thread of its
// own: healthy, two channels with unread messages, plenty of pre-keys.
class ForkedBackend {
public:
    ForkedBackend() {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            std::abort();
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(pipe_fds[0]);
            testing::TestHttpServer server;
            server.route("/health", 200, R"({"status":"ok"})");
            server.route(
                "/api/channels", 200,
                R"([{"id":"c1","name":"general","unread_count":3},)"
                R"({"id":"c2","name":"random","unread_count":0},{"id":"c3","name":"dev","unread_count":1}])");
            server.route("/api/keys/bundle/u1", 200, R"({"one_time_pre_key_count":50})");
            const std::uint16_t port = server.port();
            if (::write(pipe_fds[1], &port, sizeof port) != sizeof port) {
                std::_Exit(1);
            }
            for (;;) {
                ::pause();
            }
        }
        ::close(pipe_fds[1]);
        std::uint16_t port = 0;
        if (::read(pipe_fds[0], &port, sizeof port) != sizeof port) {
            std::abort();
        }
        ::close(pipe_fds[0]);
        m_url = "http://127.0.0.1:" + std::to_string(port);
    }
    ~ForkedBackend() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ForkedBackend(const ForkedBackend&) = delete;
    ForkedBackend& operator=(const ForkedBackend&) = delete;

    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    std::string m_url;
};

ForkedBackend& backend() {
    static ForkedBackend instance;
    return instance;
}

// The desktop as the benchmark needs it: the focus question is answered at once (not focused,
// so the notification is built and raised), events and notifications go nowhere.
class QuietAppHandle : public bridge::AppHandle, private bridge::WindowView {
public:
    void emit(std::string_view, const Json&) override {}
    void run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) override { fn(*this); }
    std::optional<bool> main_window_focused() override { return false; }
    void show_main_window() override {}
    void hide_main_window() override {}
    void focus_main_window() override {}
    bridge::TrayController* tray(std::string_view) override { return nullptr; }
    void set_unread_count(std::uint32_t) override {}
    void notify(const bridge::Notification&) override {}
    void withdraw_notification(std::string_view) override {}
    void exit(int) override {}
    void restart() override {}
};

sync::SyncConfig bench_config() {
    sync::SyncConfig config;
    config.backend_url = backend().url();
    config.session_cookie = "bench-session";
    config.user_id = "u1";
    return config;
}

double process_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

asio::awaitable<void> one_cycle(net::HttpClient& client, const sync::SyncTaskInputs& inputs,
                                std::promise<void>& done) {
    co_await sync::run_sync_cycle(client, inputs);
    done.set_value();
}

// One full cycle (three requests on a kept-alive connection, JSON decoding, both events and the
// notification decision) on the runtime, with the client kept across cycles as the task does.
void BM_SyncCycle(benchmark::State& state) {
    backend();
    static const bool curl_hooked = [] {
        return curl_global_init_mem(CURL_GLOBAL_DEFAULT, counting_malloc, std::free, counting_realloc,
                                    counting_strdup, counting_calloc) == CURLE_OK;
    }();
    runtime::Runtime runtime(2, 1);
    auto slot = std::make_shared<sync::ConfigSlot>();
    slot->config = bench_config();
    sync::SyncTaskInputs inputs{std::make_shared<QuietAppHandle>(), 10s, slot, [](std::string_view) {}, {}};
    net::HttpClient client;
    auto run = [&] {
        std::promise<void> done;
        auto future = done.get_future();
        runtime.spawn(one_cycle(client, inputs, done));
        future.wait();
    };
    run(); // connects once, outside the measurement
    const long cxx_before = g_cxx_allocations.load();
    const long curl_before = g_curl_allocations.load();
    const double cpu_before = process_cpu_seconds();
    for (auto _ : state) {
        run();
    }
    const auto cycles = static_cast<double>(state.iterations());
    state.counters["cpu_us_per_cycle"] = (process_cpu_seconds() - cpu_before) * 1e6 / cycles;
    state.counters["cxx_allocs_per_cycle"] =
        static_cast<double>(g_cxx_allocations.load() - cxx_before) / cycles;
    state.counters["curl_allocs_per_cycle"] =
        curl_hooked ? static_cast<double>(g_curl_allocations.load() - curl_before) / cycles : -1.0;
    state.counters["connections"] = static_cast<double>(client.connections_opened());
}
BENCHMARK(BM_SyncCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Context switches of every thread of the process but the caller's, from /proc.
long other_threads_context_switches() {
    const auto self = std::to_string(::gettid());
    long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self) {
            continue;
        }
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    ::closedir(tasks);
    return total;
}

long thread_count() {
    long count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = tasks != nullptr ? ::readdir(tasks) : nullptr) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    if (tasks != nullptr) {
        ::closedir(tasks);
    }
    return count;
}

asio::awaitable<void> start_service(sync::BackgroundService& service, std::shared_ptr<bridge::AppHandle> app,
                                    runtime::Runtime& runtime, std::promise<void>& done) {
    const sync::SyncConfig config = bench_config();
    co_await service.start(config, app, runtime);
    done.set_value();
}

asio::awaitable<void> stop_service(sync::BackgroundService& service, std::promise<void>& done) {
    co_await service.stop();
    done.set_value();
}

// A running service between two ticks: after its first cycle it waits for a tick due in ten
// seconds. Over a two-second window no thread of the process (runtime workers, the blocking
// pool, the HTTP client's driver) may wake: there is no polling loop anywhere.
void BM_IdleServiceWakeups(benchmark::State& state) {
    backend();
    runtime::Runtime runtime(2, 1);
    sync::BackgroundService service;
    std::atomic<int> completed{0};
    class CountingAppHandle : public QuietAppHandle {
    public:
        explicit CountingAppHandle(std::atomic<int>& completed) : m_completed(completed) {}
        void emit(std::string_view event, const Json& payload) override {
            if (event == "tessalune:bg-sync" && payload.value("event_type", "") == "sync_complete") {
                ++m_completed;
            }
        }

    private:
        std::atomic<int>& m_completed;
    };
    auto app = std::make_shared<CountingAppHandle>(completed);
    {
        std::promise<void> done;
        auto future = done.get_future();
        runtime.spawn(start_service(service, app, runtime, done));
        future.wait();
    }
    while (completed.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms); // let the last completions settle
    long switches = 0;
    for (auto _ : state) {
        const long before = other_threads_context_switches();
        std::this_thread::sleep_for(2s);
        switches = other_threads_context_switches() - before;
    }
    state.counters["wakeups_in_2s"] = static_cast<double>(switches);
    state.counters["threads"] = static_cast<double>(thread_count());
    std::promise<void> stopped;
    auto future = stopped.get_future();
    runtime.spawn(stop_service(service, stopped));
    future.wait();
}
BENCHMARK(BM_IdleServiceWakeups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
