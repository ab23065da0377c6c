#include "tab/crash_guard.hpp"

namespace tessalune::tab {

CrashLoopGuard::Decision CrashLoopGuard::record(Clock::time_point now) {
    if (m_stopped) {
        return {Response::Stopped};
    }
    while (!m_recent.empty() && now - m_recent.front() >= kWindow) {
        m_recent.pop_front();
    }
    m_recent.push_back(now);
    if (m_recent.size() > kMaxReloads) {
        m_stopped = true;
        return {Response::Stop};
    }
    return {Response::Reload, kBackoff[m_recent.size() - 1]};
}

} // namespace tessalune::tab
