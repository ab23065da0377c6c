/*
 * Judges paths purely as text, splitting both patterns and paths into components at "/".
 * admit_path ties the steps together: it brings the path to normal form, compares that form with
 * the deny and allow patterns, and returns it for the caller to use. path_matches handles "**"
 * across components and leaves each single component to glob_match. No state is kept between
 * calls.
 */
#include "bridge/path_scope.hpp"

#include <algorithm>

namespace tessalune::bridge {

namespace {

// Empty components are dropped, so "/a//b/" gives "a" and "b". The parts are views into the
// argument and must not outlive its text.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            parts.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

} // namespace

std::string escape_glob(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    for (const char c : literal) {
        if (c == '*' || c == '?' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

bool has_dot_component(std::string_view path) {
    return std::ranges::any_of(split_components(path),
                               [](std::string_view part) { return part == "." || part == ".."; });
}

// Only the latest "*" is ever retried, so there is no recursion. For "*ab" against "aab", the
// first "a" matches, "b" then fails on the second "a", the star takes one character, and "ab"
// matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
    constexpr auto kNone = std::string_view::npos;
    std::size_t p = 0;
    std::size_t t = 0;
    // Position after the last "*" seen and the text position it currently stands in for; on a
    // mismatch that "*" swallows one more character and matching resumes after it.
    std::size_t star_p = kNone;
    std::size_t star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size()) {
            char c = pattern[p];
            if (c == '*') {
                star_p = ++p;
                star_t = t;
                continue;
            }
            if (c == '?') {
                ++p;
                ++t;
                continue;
            }
            std::size_t width = 1;
            // A backslash at the very end of the pattern has nothing to escape and stands for
            // itself.
            if (c == '\\' && p + 1 < pattern.size()) {
                c = pattern[p + 1];
                width = 2;
            }
            if (c == text[t]) {
                p += width;
                ++t;
                continue;
            }
        }
        if (star_p == kNone) {
            return false;
        }
        p = star_p;
        t = ++star_t;
    }
    // Stars left over once the text is used up match nothing; any other leftover makes the match
    // fail.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::optional<std::string> normalize_absolute_path(std::string_view path) {
    // A NUL would end the path early in C file calls, so the path opened could differ from the one
    // checked.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> kept;
    for (const auto part : split_components(path)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // Climbing above the root is refused, not clamped: "/a/../../b" gives nullopt, while
            // "/a/./b/../c" gives "/a/c".
            if (kept.empty()) {
                return std::nullopt;
            }
            kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    if (kept.empty()) {
        return std::string("/");
    }
    std::string out;
    for (const auto part : kept) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

bool path_matches(std::string_view pattern, std::string_view normalized_path) {
    if (!pattern.starts_with('/') || !normalized_path.starts_with('/')) {
        return false;
    }
    const auto pat = split_components(pattern);
    const auto path = split_components(normalized_path);
    const std::size_t width = path.size() + 1;
    // matched[i * width + j]: pattern components from i match path components from j.
    std::vector<char> matched((pat.size() + 1) * width, 0);
    // Both ends used up is the one match known from the start; all other cells follow from it, and
    // matched[0] answers for the whole path.
    matched[pat.size() * width + path.size()] = 1;
    for (std::size_t i = pat.size(); i-- > 0;) {
        for (std::size_t j = path.size() + 1; j-- > 0;) {
            bool ok = false;
            if (pat[i] == "**") {
                ok = matched[(i + 1) * width + j] || (j < path.size() && matched[i * width + j + 1]);
            } else {
                ok = j < path.size() && matched[(i + 1) * width + j + 1] && glob_match(pat[i], path[j]);
            }
            matched[i * width + j] = ok ? 1 : 0;
        }
    }
    return matched[0] != 0;
}

bool is_scope_root(const PathScope& scope, std::string_view normalized_path) {
    constexpr std::string_view kBelow = "/**";
    return std::ranges::any_of(scope.allow, [&](std::string_view pattern) {
        return pattern.size() > kBelow.size() && pattern.ends_with(kBelow) &&
               path_matches(pattern.substr(0, pattern.size() - kBelow.size()), normalized_path);
    });
}

std::string forbidden_path_text(std::string_view path) {
    return "forbidden path: " + std::string(path);
}

std::expected<std::string, std::string> admit_path(const PathScope& scope, std::string_view path) {
    const auto normal = normalize_absolute_path(path);
    if (!normal) {
        return std::unexpected(forbidden_path_text(path));
    }
    const auto matches = [&](const std::string& pattern) { return path_matches(pattern, *normal); };
    // A deny match wins over every allow match, and an empty allow list admits nothing.
    if (std::ranges::any_of(scope.deny, matches) || !std::ranges::any_of(scope.allow, matches)) {
        return std::unexpected(forbidden_path_text(path));
    }
    return *normal;
}

} // namespace tessalune::bridge
