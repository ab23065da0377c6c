#include "tab/crash_guard.hpp"

#include <algorithm>

namespace tessalune::tab {

namespace {

std::size_t ends_within(const std::deque<CrashLoopGuard::Clock::time_point>& ends,
                        CrashLoopGuard::Clock::time_point now, CrashLoopGuard::Clock::duration span) {
    return static_cast<std::size_t>(
        std::ranges::count_if(ends, [&](CrashLoopGuard::Clock::time_point end) { return now - end < span; }));
}

} // namespace

CrashLoopGuard::Decision CrashLoopGuard::record(Clock::time_point now) {
    if (m_stopped) {
        return {Response::Stopped};
    }
    const auto longest = std::ranges::max(kLimits, {}, &Limit::within).within;
    while (!m_recent.empty() && now - m_recent.front() >= longest) {
        m_recent.pop_front();
    }
    m_recent.push_back(now);
    for (const auto& limit : kLimits) {
        if (ends_within(m_recent, now, limit.within) > limit.reloads) {
            m_stopped = true;
            return {Response::Stop, {}, limit};
        }
    }
    const auto earlier = ends_within(m_recent, now, kEscalation) - 1;
    return {Response::Reload, kBackoff[std::min(earlier, kBackoff.size() - 1)]};
}

} // namespace tessalune::tab
