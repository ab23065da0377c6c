/*
 * Turns version text into a SemVer, prints it back and orders two of them. Parsing cuts the text
 * from its end: first the build part at "+", then the pre-release part at "-", and what is left
 * must be three numbers. Comparison leans on what parsing refused: digit-only identifiers stay
 * text and can be ordered by length because none with a leading zero gets through.
 */
#include "services/updater/semver.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tuple>
#include <utility>

namespace tessalune::services::updater {

namespace {

// Empty text is not a number, so number() refuses the middle part of "1..2".
bool all_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_identifier(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// A numeric part: digits only, no leading zero unless it is "0", and within 64 bits.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars reports overflow, so 18446744073709551616, one more than 64 bits hold, is refused
    // instead of wrapping.
    if (!all_digits(part) || (part.size() > 1 && part.front() == '0') || error != std::errc() ||
        end != part.data() + part.size()) {
        return std::unexpected(fmt::format("\"{}\" is not a semantic version", whole));
    }
    return value;
}

// Empty pieces are kept: "a..b" gives three and "" gives one, which lets callers refuse stray
// separators. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
    const std::string_view whole = text;
    const auto invalid = [&] {
        return std::unexpected(fmt::format("\"{}\" is not a semantic version", whole));
    };
    if (text.starts_with('v')) {
        text.remove_prefix(1);
    }
    SemVer version;
    // The build part has to go first, as it may contain "-": in "1.0.0+a-b" a search for the dash
    // would otherwise find a pre-release "b".
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        // A bare "+" at the end fails here, since splitting "" yields one empty identifier.
        // Leading zeros are allowed in build identifiers, unlike below.
        if (!std::ranges::all_of(split(build, '.'), valid_identifier)) {
            return invalid();
        }
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first dash separates; later ones belong to identifiers, so "1.0.0-rc-1.2" has
    // "rc-1" and "2".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto identifier : split(text.substr(dash + 1), '.')) {
            if (!valid_identifier(identifier) ||
                (all_digits(identifier) && identifier.size() > 1 && identifier.front() == '0')) {
                return invalid();
            }
            version.pre_release.emplace_back(identifier);
        }
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) {
        return invalid();
    }
    auto major = number(core[0], whole);
    auto minor = number(core[1], whole);
    auto patch = number(core[2], whole);
    if (!major || !minor || !patch) {
        return invalid();
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::string SemVer::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) {
        text += fmt::format("-{}", fmt::join(pre_release, "."));
    }
    if (!build.empty()) {
        text += "+" + build;
    }
    return text;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (const auto order = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
        order != 0) {
        return order;
    }
    // A release outranks every pre-release of the same version.
    if (pre_release.empty() || other.pre_release.empty()) {
        // These are bools, and false sorts before true: 1.0.0-rc against 1.0.0 compares false with
        // true and is less. Two releases come out equal.
        return pre_release.empty() <=> other.pre_release.empty();
    }
    const auto count = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = pre_release[i];
        const auto& b = other.pre_release[i];
        const bool a_numeric = all_digits(a);
        const bool b_numeric = all_digits(b);
        // Comparing the digits as text keeps numbers beyond 64 bits in order: "9" precedes "10"
        // because 1 is less than 2 characters.
        if (a_numeric && b_numeric) {
            // Numeric identifiers have no leading zeros, so length orders them first.
            if (const auto order =
                    std::pair(a.size(), std::string_view(a)) <=> std::pair(b.size(), std::string_view(b));
                order != 0) {
                return order;
            }
        } else if (a_numeric != b_numeric) {
            // Numeric identifiers sort before alphanumeric ones.
            return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (const auto order = a <=> b; order != 0) {
            return order;
        }
    }
    // With all shared identifiers equal, the longer list is the later version: "alpha" precedes
    // "alpha.1".
    return pre_release.size() <=> other.pre_release.size();
}

} // namespace tessalune::services::updater
