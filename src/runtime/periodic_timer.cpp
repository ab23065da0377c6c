#include "runtime/periodic_timer.hpp"

#include "runtime/cancellation.hpp"

#include <asio/use_awaitable.hpp>
#include <utility>

namespace tessalune::runtime {

PeriodicTimer::PeriodicTimer(asio::any_io_executor executor, Clock::duration period)
    : m_timer(std::move(executor)), m_period(period), m_start(Clock::now()) {}

asio::awaitable<void> PeriodicTimer::tick() {
    co_await detail::throw_if_cancelled();
    // Due times are counted from the start and never from the previous tick, so a late tick
    // does not push the later ones back. A due time in the past still goes through the timer:
    // the wait then completes at once but remains a suspension point.
    m_timer.expires_at(m_start + m_period * static_cast<Clock::rep>(m_ticks));
    co_await m_timer.async_wait(asio::use_awaitable);
    // A stop request that arrived while the wait was already completing must still stop the
    // task here. The tick has not happened then, so it is not counted.
    co_await detail::throw_if_cancelled();
    ++m_ticks;
}

} // namespace tessalune::runtime
