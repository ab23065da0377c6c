#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tessalune::sync {

// The shortest period of the sync timer, in seconds.
inline constexpr std::uint64_t kMinSyncPeriodSecs = 10;

// Overall limit of each of the cycle's requests.
inline constexpr std::chrono::seconds kSyncRequestTimeout{30};

// The length of one "second" of the sync timer. The program uses a real second; tests shrink
// it so that schedules of tens of seconds play out in a fraction of one, with the same
// arithmetic. The request timeout is not scaled with it: it is set on its own, so that a soak
// can run thousands of cycles against a backend that never answers.
struct SyncTiming {
    std::chrono::nanoseconds second = std::chrono::seconds(1);
    std::chrono::milliseconds request_timeout = kSyncRequestTimeout;
};

// The timer period a start derives from the configured interval: at least 10 seconds. Periods
// beyond fifty years are held at fifty years, which keeps the timer's due-time arithmetic far
// from overflowing and is indistinguishable from "never" for a running program.
inline std::chrono::nanoseconds sync_period(std::uint64_t interval_secs, const SyncTiming& timing) {
    constexpr std::uint64_t kLongestSecs = 50ULL * 365 * 24 * 3600;
    const auto seconds = std::clamp(interval_secs, kMinSyncPeriodSecs, kLongestSecs);
    const auto unit = std::max<std::int64_t>(timing.second.count(), 1);
    const auto limit = std::chrono::nanoseconds::max().count() / 4;
    const auto ticks = static_cast<std::int64_t>(seconds);
    return std::chrono::nanoseconds(ticks > limit / unit ? limit : ticks * unit);
}

} // namespace tessalune::sync
