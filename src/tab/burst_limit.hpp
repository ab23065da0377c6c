#pragma once

#include <chrono>
#include <optional>

namespace tessalune::tab {

// Bounds how fast notifications of one kind reach the desktop, so that a page cannot flood the
// notification server: a few show at once, and what comes after them within a short time is
// only counted, for one summary ("and 297 more downloads") at the end of that time. While the
// flood goes on, one summary follows every kWindow; once it stops, notifications show again.
class BurstLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kBurst = 5;
    static constexpr std::chrono::seconds kWindow{10};

    struct Admission {
        bool show = false;
        // When the first of a burst is held back: how long until the summary is due
        // (take_held_back then).
        std::optional<Clock::duration> summary_in;
    };

    Admission admit(Clock::time_point now);

    // The number held back since the last summary, which starts a new window that is already
    // full: the summary takes its place.
    unsigned take_held_back(Clock::time_point now);

private:
    Clock::time_point m_window_end{};
    unsigned m_shown = 0;
    unsigned m_held = 0;
};

} // namespace tessalune::tab
