// The file-system scope: normalisation, glob matching and admission. An input is lines: a
// directory that stands for $DOWNLOAD, a requested path, then scope patterns ("!" before a
// deny pattern). The glob matcher is compared with a plain dynamic-programming matcher, and a
// "$DOWNLOAD/**" scope must admit exactly the directory and what lies under it, whatever glob
// characters the directory's name holds.

#include "bridge/path_scope.hpp"

#include "bridge/base_directories.hpp"
#include "fuzz_check.hpp"

#include <vector>

using namespace tessalune;
using fuzzing::check;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The pattern as tokens: '*' any run, '?' one character, otherwise a literal; a "\" takes the
// next character literally, and a "\" at the end is itself a literal.
struct Token {
    enum Kind { Star, One, Literal } kind;
    char c = 0;
};

bool reference_glob(std::string_view pattern, std::string_view text) {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            tokens.push_back({Token::Star});
        } else if (pattern[i] == '?') {
            tokens.push_back({Token::One});
        } else if (pattern[i] == '\\' && i + 1 < pattern.size()) {
            tokens.push_back({Token::Literal, pattern[++i]});
        } else {
            tokens.push_back({Token::Literal, pattern[i]});
        }
    }
    // matched[t]: the tokens so far match text[0, t).
    std::vector<char> matched(text.size() + 1, 0);
    matched[0] = 1;
    for (const auto& token : tokens) {
        std::vector<char> next(text.size() + 1, 0);
        for (std::size_t t = 0; t <= text.size(); ++t) {
            if (token.kind == Token::Star) {
                next[t] = matched[t] || (t > 0 && next[t - 1]);
            } else if (t > 0) {
                next[t] = matched[t - 1] && (token.kind == Token::One || text[t - 1] == token.c);
            }
        }
        matched = std::move(next);
    }
    return matched[text.size()] != 0;
}

bool is_normal(std::string_view path) {
    if (path == "/") {
        return true;
    }
    if (!path.starts_with('/') || path.ends_with('/') || path.find("//") != std::string_view::npos) {
        return false;
    }
    return path.find("/./") == std::string_view::npos && path.find("/../") == std::string_view::npos &&
           !path.ends_with("/.") && !path.ends_with("/..");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto lines = lines_of(fuzzing::as_text(data, size));
    const std::string_view base = lines[0];
    const std::string_view requested = lines.size() > 1 ? lines[1] : std::string_view{};

    const auto normal = bridge::normalize_absolute_path(requested);
    if (normal) {
        check(is_normal(*normal), "a normalised path is in normal form");
        check(bridge::normalize_absolute_path(*normal) == normal, "normalisation is idempotent");
    }

    // Each component pair of the input is also a glob case: pattern and text.
    if (lines.size() > 1) {
        // Bounded: the reference is quadratic, and long lines add nothing the short ones miss.
        const auto pattern = lines[0].substr(0, 256);
        const auto text = lines[1].substr(0, 256);
        check(bridge::glob_match(pattern, text) == reference_glob(pattern, text),
              "glob_match agrees with the reference matcher");
    }

    bridge::BaseDirectories dirs;
    dirs.download = std::string(base);
    bridge::PathScope scope;
    std::vector<std::string_view> allow;
    std::vector<std::string_view> deny;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].starts_with('!')) {
            deny.push_back(lines[i].substr(1));
        } else {
            allow.push_back(lines[i]);
        }
    }
    bridge::add_scope_patterns(scope, allow, deny, dirs);
    const auto admitted = bridge::admit_path(scope, requested);
    if (admitted) {
        check(normal && *admitted == *normal, "an admitted path is its normal form");
        for (const auto& pattern : scope.deny) {
            check(!bridge::path_matches(pattern, *admitted), "no deny pattern matches an admitted path");
        }
    } else {
        check(admitted.error() == bridge::forbidden_path_text(requested),
              "a refusal names the path as given");
    }

    // The download directory and what lies under it, and nothing else.
    const auto under = bridge::resolve_path_pattern("$DOWNLOAD/**", dirs);
    const auto base_normal = bridge::normalize_absolute_path(base);
    check(under.has_value() == (base_normal && *base_normal != "/"), "a usable base resolves");
    if (under && normal) {
        const bridge::PathScope download{{*under}, {}, {}};
        const bool inside = *normal == *base_normal || normal->starts_with(*base_normal + "/");
        check(bridge::admit_path(download, requested).has_value() == inside,
              "$DOWNLOAD/** admits exactly the directory and its contents");
    }
    return 0;
}
