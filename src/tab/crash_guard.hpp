#pragma once

#include <array>
#include <chrono>
#include <deque>

namespace tessalune::tab {

// Decides what follows the end of the page's web process. The front end is loaded again, each
// time later (kBackoff) the more ends came within the last hour, until the process has ended
// too often: more than 3 times within 10 minutes (a page that dies at once), or more than 12
// times within a day (a page that dies every few minutes, which the shorter rule never sees).
// Reloading again would only loop, each cycle taking the machine's memory, so the window shows
// the stopped page. From then on nothing starts the page again by itself, whatever ends, until
// the user asks for a reload (reset).
class CrashLoopGuard {
public:
    using Clock = std::chrono::steady_clock;

    // At most `reloads` ends within `within`; the next one stops the page.
    struct Limit {
        unsigned reloads;
        std::chrono::minutes within;
    };
    static constexpr std::array kLimits{Limit{3, std::chrono::minutes(10)},
                                        Limit{12, std::chrono::hours(24)}};
    // The wait before a reload, by the number of earlier ends within kEscalation; the last one
    // holds from then on.
    static constexpr std::chrono::hours kEscalation{1};
    static constexpr std::array kBackoff{std::chrono::seconds(0), std::chrono::seconds(3),
                                         std::chrono::seconds(15), std::chrono::seconds(60),
                                         std::chrono::seconds(300)};

    enum class Response {
        Reload,  // load the front end again after `delay`
        Stop,    // show the stopped page
        Stopped, // the stopped page was shown already: start nothing
    };
    struct Decision {
        Response response;
        Clock::duration delay{};
        // With Stop: the limit that was passed.
        Limit limit{};
    };

    // Records one end of the web process at `now`.
    Decision record(Clock::time_point now);
    // Forgets earlier ends: the user asked for the page again.
    void reset() {
        m_recent.clear();
        m_stopped = false;
    }

private:
    // The ends within the longest limit, oldest first.
    std::deque<Clock::time_point> m_recent;
    bool m_stopped = false;
};

} // namespace tessalune::tab
