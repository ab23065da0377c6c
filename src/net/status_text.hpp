#pragma once

#include <string_view>

namespace tessalune::net {

// The phrase a status code without a standard reason phrase gets.
inline constexpr std::string_view kUnknownStatusPhrase = "<unknown status code>";

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or
// kUnknownStatusPhrase.
std::string_view reason_phrase(long status);

} // namespace tessalune::net
