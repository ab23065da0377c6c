#pragma once

#include "runtime/cancellation.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace tessalune::runtime {

// The completion side of a result that a thread outside the runtime produces: a curl driver
// thread, the UI thread. Exactly one of complete() and abandon() wins: the waiting task is
// resumed once, on its own executor, and never inside the call that completes it.
template <class T>
class ForeignCompletion {
public:
    using Handler = std::move_only_function<void(std::error_code, T)>;

    explicit ForeignCompletion(Handler handler) : m_handler(std::move(handler)) {}

    // Hands the value to the waiting task; false when the task has stopped waiting. Any thread.
    bool complete(T value) {
        Handler handler = take();
        if (!handler) {
            return false;
        }
        handler(std::error_code(), std::move(value));
        return true;
    }

    // Ends the wait with operation_aborted; false when the value was already delivered.
    bool abandon() {
        Handler handler = take();
        if (!handler) {
            return false;
        }
        handler(asio::error::operation_aborted, T{});
        return true;
    }

    // True once the task no longer waits for a value, whichever way it ended.
    bool settled() {
        std::lock_guard lock(m_mutex);
        return !m_handler;
    }

private:
    Handler take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_handler, nullptr);
    }

    std::mutex m_mutex;
    Handler m_handler;
};

namespace detail {

// Installed in the waiting task's cancellation slot: a stop request abandons the wait at once
// and then tells the producer, which may clean up at its own pace.
template <class T, class OnCancel>
class ForeignCancellation {
public:
    ForeignCancellation(std::shared_ptr<ForeignCompletion<T>> completion, OnCancel on_cancel)
        : m_completion(std::move(completion)), m_on_cancel(std::move(on_cancel)) {}

    void operator()(asio::cancellation_type type) {
        if (type == asio::cancellation_type::none || !m_completion) {
            return;
        }
        auto completion = std::exchange(m_completion, nullptr);
        if (completion->abandon()) {
            m_on_cancel();
        }
    }

private:
    std::shared_ptr<ForeignCompletion<T>> m_completion;
    OnCancel m_on_cancel;
};

} // namespace detail

// Suspends the calling task until the producer that start launches completes the completion
// it receives. start runs at once on the calling thread; it must hand the completion to its
// producer and return. A stop request for the task ends the wait with operation_aborted
// without waiting for the producer, and then calls on_cancel on the task's strand.
// T must be default-constructible and movable.
template <class T, class Start, class OnCancel>
asio::awaitable<T> await_foreign(Start start, OnCancel on_cancel) {
    co_await detail::throw_if_cancelled();
    auto initiation = [start = std::move(start), on_cancel = std::move(on_cancel)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The handler always runs through a post to its own executor, so the producer's thread
        // never runs task code.
        typename ForeignCompletion<T>::Handler resume =
            [handler = std::move(handler), work = std::move(work)](std::error_code ec, T value) mutable {
                auto target = work;
                asio::post(target, [handler = std::move(handler), ec, value = std::move(value)]() mutable {
                    std::move(handler)(ec, std::move(value));
                });
            };
        auto completion = std::make_shared<ForeignCompletion<T>>(std::move(resume));
        if (slot.is_connected()) {
            slot.template emplace<detail::ForeignCancellation<T, OnCancel>>(completion, std::move(on_cancel));
        }
        start(std::move(completion));
    };
    T value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, T)>(
        std::move(initiation), asio::use_awaitable);
    // A stop request that arrived while the value was on its way still stops the task here.
    co_await detail::throw_if_cancelled();
    co_return value;
}

} // namespace tessalune::runtime
