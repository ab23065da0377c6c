#include "runtime/async_mutex.hpp"

#include "runtime/cancellation.hpp"

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessalune::runtime {

namespace {

// A task queued for the lock. Whoever removes it from the queue, under the state's mutex,
// owns its completion: the hand-off in release(), its own cancellation handler, or the
// destructor of the mutex. So it is completed exactly once.
struct Waiter {
    std::move_only_function<void(std::error_code)> complete;
};

} // namespace

struct AsyncMutex::State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

namespace {

// Wraps a completion handler so that completing it posts it to its own executor; a waiter is
// never resumed inside unlock() or inside a cancellation handler.
template <class Handler>
std::move_only_function<void(std::error_code)> make_completion(Handler handler) {
    auto work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
        asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
}

// Installed in the waiting task's cancellation slot. The mutex is only weakly referenced: a
// late request after the mutex is gone finds nothing to do, since the destructor already
// completed every waiter. The state's type is a parameter because it is private to the mutex.
template <class State>
class WaiterCancellation {
public:
    WaiterCancellation(std::weak_ptr<State> state, std::shared_ptr<Waiter> waiter)
        : m_state(std::move(state)), m_waiter(std::move(waiter)) {}

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) {
            return;
        }
        auto state = m_state.lock();
        if (!state) {
            return;
        }
        {
            std::lock_guard lock(state->mutex);
            auto it = std::find(state->waiters.begin(), state->waiters.end(), m_waiter);
            if (it == state->waiters.end()) {
                // The lock was already handed to this waiter; the task takes it and stops at
                // its next suspension point.
                return;
            }
            state->waiters.erase(it);
        }
        m_waiter->complete(asio::error::operation_aborted);
    }

private:
    std::weak_ptr<State> m_state;
    std::shared_ptr<Waiter> m_waiter;
};

} // namespace

AsyncMutex::Guard::Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        m_mutex = std::exchange(other.m_mutex, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() {
    unlock();
}

void AsyncMutex::Guard::unlock() {
    if (auto* mutex = std::exchange(m_mutex, nullptr)) {
        mutex->release();
    }
}

AsyncMutex::AsyncMutex() : m_state(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() {
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_state->mutex);
        waiters.swap(m_state->waiters);
    }
    // A task still queued would otherwise wait forever, and its frame would never be freed.
    for (auto& waiter : waiters) {
        waiter->complete(asio::error::operation_aborted);
    }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await detail::throw_if_cancelled();
    if (auto guard = try_lock()) {
        co_return std::move(*guard);
    }
    auto initiation = [state = m_state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>(make_completion(std::move(handler)));
        {
            std::lock_guard lock(state->mutex);
            if (state->locked) {
                if (slot.is_connected()) {
                    slot.template emplace<WaiterCancellation<State>>(state, waiter);
                }
                state->waiters.push_back(std::move(waiter));
                return;
            }
            // The holder let go between try_lock() and now.
            state->locked = true;
        }
        waiter->complete(std::error_code());
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(std::move(initiation),
                                                                                        asio::use_awaitable);
    // The lock is ours from here on; the guard hands it on if the task was asked to stop while
    // the hand-off was under way.
    Guard guard(this);
    co_await detail::throw_if_cancelled();
    co_return std::move(guard);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_state->mutex);
    if (m_state->locked) {
        return std::nullopt;
    }
    m_state->locked = true;
    return Guard(this);
}

void AsyncMutex::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->waiters.empty()) {
            m_state->locked = false;
            return;
        }
        // Ownership passes straight to the first waiter, so the mutex stays locked and no
        // newcomer can overtake the queue.
        next = std::move(m_state->waiters.front());
        m_state->waiters.pop_front();
    }
    next->complete(std::error_code());
}

} // namespace tessalune::runtime
