#pragma once

#include "runtime/cancellation.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessalune::runtime {

// The text a blocking job reports when it throws something that is not a std::exception.
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Blocking work comes in classes, each with a bounded pool of its own, so that work that may
// take minutes never holds up work that must stay quick: a file read never waits behind an
// installer that runs for a quarter of an hour.
enum class BlockingClass {
    // Short file reads and writes: dropped files, the fs service, the autostart entry, the
    // window state.
    FileIo,
    // Jobs that may run for minutes: the package installer.
    LongJob,
    // Questions to another part of the desktop that usually answer at once but may take seconds:
    // the proxy for a URL (a settings read, or a PAC script run over D-Bus).
    Lookup,
};

// Handle of a spawned task. Cancelling asks the task to stop; the request takes effect at the
// task's next suspension point (its pending or next co_await of an asynchronous operation),
// and cancel() never waits for the task to end. Copies refer to the same task.
//
// The request is delivered on the task's strand, so a task that is running when cancel() is
// called receives it once it suspends: the operation it suspended on ends with
// asio::error::operation_aborted if that operation supports cancellation, and from then on
// every co_await of an awaitable throws (unless the task turned off
// this_coro::throw_if_cancelled), PeriodicTimer::tick, AsyncMutex::lock and
// Runtime::run_blocking included. An operation that cannot be cancelled (a plain post, say)
// runs to its end first.
class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // Safe from any thread. Does nothing once the task has finished.
    void cancel() const;
    // True once the task's coroutine has ended: returned, thrown, stopped by cancellation, or
    // destroyed unfinished with its runtime.
    bool is_finished() const;
    bool valid() const { return m_state != nullptr; }

private:
    std::shared_ptr<State> m_state;
};

// The asynchronous runtime: a pool of workers for tasks and a bounded pool for each class of
// blocking work.
class Runtime {
public:
    explicit Runtime(unsigned workers = 0, unsigned file_io_threads = 4, unsigned long_job_threads = 2,
                     unsigned lookup_threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The process-wide runtime, created on first use. It is never destroyed: at exit its pools
    // are stopped so that no new work starts while statics are torn down, but their threads
    // are not joined, so a blocking job still running cannot hold up the exit.
    static Runtime& global();

    asio::any_io_executor executor() { return m_workers.get_executor(); }
    asio::any_io_executor blocking_executor(BlockingClass kind) { return pool(kind).get_executor(); }

    // Starts the task on its own strand of the worker pool. Tasks report their outcome through
    // their own channels; an exception that escapes one ends it and is logged as a fault ("a
    // background task failed: …"), except a stop request's operation_aborted, its normal end.
    TaskHandle spawn(asio::awaitable<void> task);

    // Runs fn on the pool of its class and resumes the calling task on its own executor with the
    // result, or, when fn throws, with the exception's message (kBackgroundTaskFailed for a throw
    // of something that is not a std::exception). fn itself cannot be interrupted: a task
    // cancelled while it waits receives asio::error::operation_aborted once fn is done. fn may
    // return void.
    template <class F>
    asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> run_blocking(BlockingClass kind,
                                                                                      F fn);

    // Stops every pool and joins the worker threads, so no task code runs once it returns.
    // Pending tasks are abandoned. A blocking job still running (a read the system holds up) is
    // not waited for: its thread ends when the job does, and nothing runs after it. Idempotent;
    // it must not be called from one of the runtime's own threads.
    void shutdown();

private:
    asio::thread_pool& pool(BlockingClass kind) {
        switch (kind) {
        case BlockingClass::FileIo:
            return m_file_io;
        case BlockingClass::LongJob:
            return m_long_jobs;
        case BlockingClass::Lookup:
            break;
        }
        return m_lookups;
    }

    asio::thread_pool m_workers;
    asio::thread_pool m_file_io;
    asio::thread_pool m_long_jobs;
    asio::thread_pool m_lookups;
    std::once_flag m_shutdown_once;
};

template <class F>
asio::awaitable<std::expected<std::invoke_result_t<F>, std::string>> Runtime::run_blocking(BlockingClass kind,
                                                                                           F fn) {
    using Result = std::invoke_result_t<F>;
    using Outcome = std::expected<Result, std::string>;
    // The job reports its own failure, so that an asio::system_error thrown by fn is not
    // mistaken for the cancellation of the awaiting task. The outcome travels in an optional
    // because co_spawn needs a default-constructible value type and Result need not be one.
    using Carrier = std::optional<Outcome>;
    auto job = [fn = std::move(fn)]() mutable -> asio::awaitable<Carrier> {
        try {
            if constexpr (std::is_void_v<Result>) {
                fn();
                co_return Carrier(Outcome());
            } else {
                // in_place: Result may itself be an expected, which must not be unwrapped.
                co_return Carrier(std::in_place, std::in_place, fn());
            }
        } catch (const std::exception& error) {
            // The reason travels to the caller, which knows what the job was for.
            co_return Carrier(std::unexpected(std::string(error.what())));
        } catch (...) {
            co_return Carrier(std::unexpected(std::string(kBackgroundTaskFailed)));
        }
    };
    // The job is not bound to the caller's cancellation slot: fn cannot be interrupted anyway,
    // and a stop request delivered on the caller's strand would otherwise touch the job's
    // cancellation state from another thread while the job runs. The caller checks for a
    // stop request itself once the result is back.
    Carrier outcome =
        co_await asio::co_spawn(pool(kind), std::move(job),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await detail::throw_if_cancelled();
    co_return std::move(*outcome);
}

} // namespace tessalune::runtime
