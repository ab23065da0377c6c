/*
 * Turns a count of wrong passcodes into a waiting time, and keeps that count and its deadline as
 * one line of text. after_wrong_passcode sets the deadline through wait_after, and remaining_wait
 * caps what is left by the same function. Nothing here reads a clock or keeps state: the caller
 * passes the time and holds the Attempts.
 */
#include "lock/backoff.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <limits>

namespace tessalune::lock {

namespace {

constexpr std::chrono::seconds kFirstWait{30};
constexpr std::chrono::seconds kLongestWait{24 * 60 * 60};

} // namespace

std::chrono::seconds wait_after(unsigned failures) {
    if (failures <= kFreeTries) {
        return std::chrono::seconds{0};
    }
    // 30 s doubled (failures - 5) times, without overflowing on the way.
    auto wait = kFirstWait;
    for (unsigned i = kFreeTries + 1; i < failures && wait < kLongestWait; ++i) {
        wait *= 2;
    }
    // The last doubling can overshoot: 16 failures give 61440 s, 17 reach 122880 s and are cut to
    // 86400 s.
    return std::min(wait, kLongestWait);
}

Attempts after_wrong_passcode(Attempts before, std::int64_t now) {
    Attempts after;
    // Stays at the maximum, since wrapping round to 0 would bring the free tries back.
    after.failures =
        before.failures == std::numeric_limits<unsigned>::max() ? before.failures : before.failures + 1;
    const auto wait = wait_after(after.failures);
    after.wait_until = wait.count() == 0 ? 0 : now + wait.count();
    return after;
}

std::chrono::seconds remaining_wait(const Attempts& attempts, std::int64_t now) {
    if (attempts.wait_until <= now) {
        return std::chrono::seconds{0};
    }
    // A clock set back does not make the wait longer than the doubling allows.
    return std::min(std::chrono::seconds{attempts.wait_until - now}, wait_after(attempts.failures));
}

std::string serialize_attempts(const Attempts& attempts) {
    return fmt::format("{} {}\n", attempts.failures, attempts.wait_until);
}

std::optional<Attempts> parse_attempts(std::string_view text) {
    if (!text.ends_with('\n')) {
        return std::nullopt;
    }
    text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return std::nullopt;
    }
    Attempts attempts;
    const auto first = text.substr(0, space);
    const auto second = text.substr(space + 1);
    const auto [end_failures, failures_error] =
        std::from_chars(first.data(), first.data() + first.size(), attempts.failures);
    const auto [end_wait, wait_error] =
        std::from_chars(second.data(), second.data() + second.size(), attempts.wait_until);
    // Both numbers must fill their part to its end, so "5x 1030" and "5 10 30" are refused, as is
    // a number too large for its field.
    if (failures_error != std::errc() || end_failures != first.data() + first.size() ||
        wait_error != std::errc() || end_wait != second.data() + second.size() || attempts.wait_until < 0) {
        return std::nullopt;
    }
    return attempts;
}

} // namespace tessalune::lock
