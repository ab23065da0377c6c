#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

namespace tessalune::runtime::detail {

// Ends the calling coroutine with asio::error::operation_aborted when its task has been asked
// to stop, unless the task turned off this_coro::throw_if_cancelled. The runtime's own
// awaitables call it after they resume: a stop request can reach the task while their
// operation is already completing, and the task must still stop there and not one suspension
// later.
inline asio::awaitable<void> throw_if_cancelled() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const bool enabled = co_await asio::this_coro::throw_if_cancelled();
    if (enabled && state.cancelled() != asio::cancellation_type::none) {
        throw asio::system_error(asio::error::operation_aborted);
    }
}

} // namespace tessalune::runtime::detail
