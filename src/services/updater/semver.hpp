#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services::updater {

// A semantic version: MAJOR.MINOR.PATCH with optional pre-release identifiers after "-" and
// build metadata after "+". Ordering follows semantic-versioning precedence: build metadata is
// ignored, and a pre-release sorts before the release it leads up to.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::string build;

    // Accepts an optional leading "v", as release tags are often written.
    static std::expected<SemVer, std::string> parse(std::string_view text);

    std::string to_string() const;

    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

} // namespace tessalune::services::updater
