#pragma once

#include <string>
#include <string_view>

namespace tessalune {

// ASCII letters in lower case and everything else as it is: for the case-insensitive parts of
// protocols (URL schemes and hosts, key names, settings), never for the user's text, whose case
// rules depend on the language.
std::string ascii_lower(std::string_view text);

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace tessalune
