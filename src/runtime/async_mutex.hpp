#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace tessalune::runtime {

// A mutual-exclusion lock for tasks: a task that waits for it is suspended and no thread
// blocks. Waiters are served in arrival order. A waiting task that is cancelled leaves the
// queue and its lock() ends with asio::error::operation_aborted.
//
// A guard refers to its mutex, so the mutex must outlive its guards. Destroying the mutex ends
// the waits still queued with operation_aborted, which resumes those tasks on their
// executors: a mutex that tasks wait for must not outlive the runtime they run on.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard();
        void unlock();
        bool owns_lock() const { return m_mutex != nullptr; }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : m_mutex(mutex) {}
        AsyncMutex* m_mutex = nullptr;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    asio::awaitable<Guard> lock();
    std::optional<Guard> try_lock();

private:
    struct State;
    void release();
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::runtime
