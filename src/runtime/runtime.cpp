#include "runtime/runtime.hpp"

#include "support/logging.hpp"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tessalune::runtime {

struct TaskHandle::State {
    using Strand = asio::strand<asio::thread_pool::executor_type>;

    explicit State(const Strand& task_strand) : strand(task_strand) {}

    // Lets go of the strand once the task has ended. A strand refers to its worker pool and a
    // handle may outlive the runtime, so the handle must not keep one beyond the task.
    void finish() {
        // Destroyed after the lock is let go, out of the way of cancel().
        std::optional<Strand> released;
        {
            std::lock_guard lock(mutex);
            finished.store(true, std::memory_order_release);
            released = std::exchange(strand, std::nullopt);
        }
    }

    std::mutex mutex;
    std::optional<Strand> strand;
    // Emitted only on the strand: a cancellation signal is not safe to use from two threads.
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
};

namespace {

constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxWorkers = 4;

unsigned worker_count(unsigned requested) {
    if (requested != 0) {
        return requested;
    }
    return std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxWorkers);
}

// The completion handler of a spawned task. It marks the task finished when it runs, and also
// when it is destroyed without running, which happens when the runtime is torn down with the
// task still pending: a handle must not report a task as alive whose frame is gone.
class TaskCompletion {
public:
    explicit TaskCompletion(std::shared_ptr<TaskHandle::State> state) : m_state(std::move(state)) {}
    TaskCompletion(TaskCompletion&&) noexcept = default;
    TaskCompletion& operator=(TaskCompletion&&) = delete;
    ~TaskCompletion() { mark_finished(); }

    // Tasks report their outcome themselves; an exception that escapes one is a fault, which is
    // logged here so that it never vanishes.
    void operator()(const std::exception_ptr& failure) {
        mark_finished();
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const asio::system_error& error) {
                // A stop request that reached the task as an exception is its normal end.
                if (error.code() != asio::error::operation_aborted) {
                    logging::error(logging::Target::Desktop,
                                   std::string("a background task failed: ") + error.what());
                }
            } catch (const std::exception& error) {
                logging::error(logging::Target::Desktop,
                               std::string("a background task failed: ") + error.what());
            } catch (...) {
                logging::error(logging::Target::Desktop,
                               "a background task failed with an unknown exception");
            }
        }
    }

private:
    void mark_finished() {
        if (m_state) {
            m_state->finish();
        }
    }

    std::shared_ptr<TaskHandle::State> m_state;
};

} // namespace

void TaskHandle::cancel() const {
    if (!m_state) {
        return;
    }
    std::lock_guard lock(m_state->mutex);
    if (!m_state->strand) {
        return;
    }
    asio::post(*m_state->strand, [state = m_state] {
        if (!state->finished.load(std::memory_order_acquire)) {
            state->signal.emit(asio::cancellation_type::terminal);
        }
    });
}

bool TaskHandle::is_finished() const {
    return m_state && m_state->finished.load(std::memory_order_acquire);
}

Runtime::Runtime(unsigned workers, unsigned file_io_threads, unsigned long_job_threads,
                 unsigned lookup_threads)
    : m_workers(worker_count(workers)), m_file_io(std::max(file_io_threads, 1U)),
      m_long_jobs(std::max(long_job_threads, 1U)), m_lookups(std::max(lookup_threads, 1U)) {}

Runtime::~Runtime() {
    shutdown();
}

Runtime& Runtime::global() {
    static Runtime* const instance = [] {
        auto* runtime = new Runtime();
        std::atexit([] {
            instance->m_workers.stop();
            instance->m_file_io.stop();
            instance->m_long_jobs.stop();
            instance->m_lookups.stop();
        });
        return runtime;
    }();
    return *instance;
}

TaskHandle Runtime::spawn(asio::awaitable<void> task) {
    const auto strand = asio::make_strand(m_workers.get_executor());
    auto state = std::make_shared<TaskHandle::State>(strand);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), TaskCompletion(state)));
    return TaskHandle(std::move(state));
}

void Runtime::shutdown() {
    std::call_once(m_shutdown_once, [this] {
        m_workers.stop();
        m_file_io.stop();
        m_long_jobs.stop();
        m_lookups.stop();
        m_workers.join();
    });
}

} // namespace tessalune::runtime
