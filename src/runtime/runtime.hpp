#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <type_traits>

namespace tessalune::runtime {

// The text a blocking job reports when it ends without producing a result.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Handle of a spawned task. Cancelling asks the task to stop; the request takes effect at the
// task's next suspension point (its pending or next co_await of an asynchronous operation),
// and cancel() never waits for the task to end. Copies refer to the same task.
class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void cancel() const;
    bool is_finished() const;
    bool valid() const { return m_state != nullptr; }

private:
    std::shared_ptr<State> m_state;
};

// The asynchronous runtime: a pool of workers for tasks and a separate pool for blocking work.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use.
    static Runtime& global();

    asio::any_io_executor executor() { return m_workers.get_executor(); }
    asio::any_io_executor blocking_executor() { return m_blocking.get_executor(); }

    // Starts the task on its own strand of the worker pool. An exception that escapes the task
    // ends it quietly; tasks report their outcome through their own channels.
    TaskHandle spawn(asio::awaitable<void> task);

    // Runs fn on the blocking pool and resumes the calling task on its own executor with the
    // result, or with kBackgroundTaskFailed when fn throws.
    template <class F>
    asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(F fn);

    // Stops both pools and joins their threads. Pending tasks are abandoned.
    void shutdown();

private:
    asio::thread_pool m_workers;
    asio::thread_pool m_blocking;
};

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> Runtime::run_blocking(F fn) {
    using Result = std::invoke_result_t<F>;
    try {
        co_return co_await asio::co_spawn(
            m_blocking,
            [fn = std::move(fn)]() mutable -> asio::awaitable<std::expected<Result, std::string>> {
                co_return fn();
            },
            asio::use_awaitable);
    } catch (const asio::system_error&) {
        throw; // cancellation of the awaiting task travels on.
    } catch (...) {
        co_return std::unexpected(std::string(kBackgroundTaskFailed));
    }
}

} // namespace tessalune::runtime
