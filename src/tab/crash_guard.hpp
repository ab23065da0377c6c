#pragma once

#include <chrono>
#include <deque>

namespace tessalune::tab {

// Decides what follows the end of the page's web process: a reload of the front end, unless
// the process has ended more than kMaxReloads times within kWindow, when reloading again would
// only loop; the window then shows the stopped page until the user asks for a reload.
class CrashLoopGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kMaxReloads = 3;
    static constexpr std::chrono::seconds kWindow{60};

    enum class Response { Reload, Stop };

    // Records one end of the web process at `now`.
    Response record(Clock::time_point now);
    // Forgets earlier ends: the user asked for the page again.
    void reset() { m_recent.clear(); }

private:
    std::deque<Clock::time_point> m_recent;
};

} // namespace tessalune::tab
