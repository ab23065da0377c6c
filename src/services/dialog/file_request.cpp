/*
 * Builds the glob patterns that both choosers filter by, folding letter case into bracket sets so
 * that the matching itself can stay case-sensitive.
 */
#include "services/dialog/file_request.hpp"

#include <cctype>
#include <fmt/format.h>

namespace tessalune::services {

std::string extension_pattern(std::string_view extension) {
    if (extension == "*") {
        return "*";
    }
    std::string pattern = "*.";
    for (const char c : extension) {
        // isalpha is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(byte)),
                                   static_cast<char>(std::toupper(byte)));
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A literal in the pattern language.
            pattern += fmt::format("[{}]", c);
        } else {
            // Digits and other bytes stay as they are: "mp3" becomes "*.[mM][pP]3".
            pattern.push_back(c);
        }
    }
    return pattern;
}

} // namespace tessalune::services
