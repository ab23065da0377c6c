#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalune::lock {

// Wrong passcodes in a row, and until when the lock screen takes no other try. Kept in a file of
// the shell's, so that the wait survives a restart.
struct Attempts {
    unsigned failures = 0;
    std::int64_t wait_until = 0; // seconds since the epoch; 0 when there is no wait

    bool operator==(const Attempts&) const = default;
};

// Four wrong tries cost nothing; the fifth and each after it a wait that doubles: 30 s, 60 s,
// 120 s, … up to a day.
inline constexpr unsigned kFreeTries = 4;
std::chrono::seconds wait_after(unsigned failures);

// After a wrong passcode at now (seconds since the epoch).
Attempts after_wrong_passcode(Attempts before, std::int64_t now);

// How long the next try must wait at now; zero when it may be made.
std::chrono::seconds remaining_wait(const Attempts& attempts, std::int64_t now);

// The file's form, "failures wait_until\n"; parse refuses anything else (a damaged file then
// counts as the longest wait of its failures, never as none: see the lock's store).
std::string serialize_attempts(const Attempts& attempts);
std::optional<Attempts> parse_attempts(std::string_view text);

} // namespace tessalune::lock
