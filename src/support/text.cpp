/*
 * Folds only the bytes A to Z, independently of the locale, so UTF-8 bytes above 0x7F compare and
 * copy unchanged.
 */
#include "support/text.hpp"

#include <algorithm>

namespace tessalune {

namespace {

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower_char);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

} // namespace tessalune
