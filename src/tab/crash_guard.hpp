#pragma once

#include <chrono>
#include <deque>

namespace tessalune::tab {

// Decides what follows the end of the page's web process. The front end is loaded again, each
// time a little later (kBackoff) while ends keep coming, until the process has ended more than
// kMaxReloads times within kWindow: reloading again would only loop, each cycle taking the
// machine's memory, so the window shows the stopped page. From then on nothing starts the page
// again by itself, whatever ends, until the user asks for a reload (reset).
class CrashLoopGuard {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kMaxReloads = 3;
    static constexpr std::chrono::minutes kWindow{10};
    // The wait before the first, second and third reload within the window.
    static constexpr std::chrono::seconds kBackoff[kMaxReloads]{
        std::chrono::seconds(0), std::chrono::seconds(3), std::chrono::seconds(15)};

    enum class Response {
        Reload,  // load the front end again after `delay`
        Stop,    // show the stopped page
        Stopped, // the stopped page was shown already: start nothing
    };
    struct Decision {
        Response response;
        Clock::duration delay{};
    };

    // Records one end of the web process at `now`.
    Decision record(Clock::time_point now);
    // Forgets earlier ends: the user asked for the page again.
    void reset() {
        m_recent.clear();
        m_stopped = false;
    }

private:
    std::deque<Clock::time_point> m_recent;
    bool m_stopped = false;
};

} // namespace tessalune::tab
