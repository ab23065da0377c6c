#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>

namespace tessalune::runtime {

// A periodic timer that catches up: the first tick completes at once, tick k is due at
// start + k * period, and ticks whose due time has already passed complete back to back
// without shifting the due times of later ticks. Every tick() is a suspension point, so a
// cancelled task stops there.
class PeriodicTimer {
public:
    using Clock = std::chrono::steady_clock;

    PeriodicTimer(asio::any_io_executor executor, Clock::duration period);

    asio::awaitable<void> tick();

    Clock::duration period() const { return m_period; }
    std::uint64_t ticks_done() const { return m_ticks; }

private:
    asio::steady_timer m_timer;
    Clock::duration m_period;
    Clock::time_point m_start;
    std::uint64_t m_ticks = 0;
};

} // namespace tessalune::runtime
