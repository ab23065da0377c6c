#include "tab/crash_guard.hpp"

namespace tessalune::tab {

CrashLoopGuard::Response CrashLoopGuard::record(Clock::time_point now) {
    while (!m_recent.empty() && now - m_recent.front() >= kWindow) {
        m_recent.pop_front();
    }
    m_recent.push_back(now);
    return m_recent.size() > kMaxReloads ? Response::Stop : Response::Reload;
}

} // namespace tessalune::tab
