#pragma once

#include <string>
#include <string_view>

namespace tessalune {

// The length of the well-formed UTF-8 sequence at the start of bytes (which must not be
// empty), or the length of its maximal invalid subpart (at least 1) as a negative number.
// Overlong forms, surrogates and code points beyond U+10FFFF are not well formed.
int utf8_sequence_length(std::string_view bytes);

// Whether all of text is well-formed UTF-8 (NUL bytes included).
bool is_valid_utf8(std::string_view text);

// Replaces every byte sequence of text that is not valid UTF-8 with U+FFFD, one per maximal
// invalid subpart as the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

} // namespace tessalune
