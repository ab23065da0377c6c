#include "tab/burst_limit.hpp"

namespace tessalune::tab {

BurstLimit::Admission BurstLimit::admit(Clock::time_point now) {
    if (m_held == 0 && now >= m_window_end) {
        m_window_end = now + kWindow;
        m_shown = 0;
    }
    if (m_held == 0 && m_shown < kBurst) {
        ++m_shown;
        return {true, std::nullopt};
    }
    if (m_held++ == 0) {
        return {false, m_window_end > now ? m_window_end - now : Clock::duration::zero()};
    }
    return {false, std::nullopt};
}

unsigned BurstLimit::take_held_back(Clock::time_point now) {
    const auto held = m_held;
    m_held = 0;
    m_window_end = now + kWindow;
    m_shown = kBurst;
    return held;
}

} // namespace tessalune::tab
