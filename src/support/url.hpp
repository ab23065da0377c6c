#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalune {

// The program's one reading of URLs. Every decision that depends on where a URL points (local
// content, the front end's origin, which scheme a link has) reads it here, so no two parts of
// the program can disagree about the same text.
struct ParsedUrl {
    std::string scheme; // lower case
    std::string host;   // lower case; IPv6 literals keep their brackets
    // As written, or the scheme's default for http, https, ws and wss; none otherwise.
    std::optional<std::uint32_t> port;
    std::string path; // "/" when the URL has none; without query and fragment
};

// The scheme of any URL, hierarchical or not ("mailto:…"), in lower case; empty when the text
// does not begin with a valid scheme and a colon.
std::string url_scheme(std::string_view url);

// A strict reading of an absolute hierarchical URL ("scheme://authority/path"). Anything that URL
// parsers could read in more than one way (user info, backslashes, percent-encoded hosts, spaces
// and control characters, non-ASCII bytes, dot segments, a port out of range) is refused rather
// than interpreted, so an origin compared here is the origin the web view loaded.
std::optional<ParsedUrl> parse_url(std::string_view url);

// The origin of a URL as browsers serialise it ("scheme://host" with ":port" only where it is
// not the scheme's default); empty when parse_url refuses the URL.
std::string origin_of(std::string_view url);

} // namespace tessalune
