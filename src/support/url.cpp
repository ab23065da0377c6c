/*
 * Reads URLs by refusing doubtful text instead of repairing it. parse_url first rejects unwanted
 * bytes, takes the scheme from url_scheme, cuts the rest into host, port and path, and checks the
 * path's segments last. origin_of builds its answer from those parsed pieces alone, so spellings
 * that differ only in letter case or in a written default port give the same origin. Nothing is
 * kept between calls.
 */
#include "support/url.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace tessalune {

namespace {

// Expects the scheme in lower case, as url_scheme returns it. It serves both to fill in a missing
// port and to leave out a redundant one.
std::optional<std::uint32_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    return std::nullopt;
}

bool is_dot_segment(std::string_view segment) {
    // "%2e" is a dot to URL parsers, so "/%2e%2e/" climbs like "/../".
    std::string decoded;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
            (segment[i + 2] == 'e' || segment[i + 2] == 'E')) {
            decoded.push_back('.');
            i += 2;
        } else {
            decoded.push_back(segment[i]);
        }
    }
    return decoded == "." || decoded == "..";
}

} // namespace

std::string url_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return {};
    }
    const std::string_view scheme = url.substr(0, colon);
    if (!std::ranges::all_of(scheme, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
        return {};
    }
    return ascii_lower(scheme);
}

std::optional<ParsedUrl> parse_url(std::string_view url) {
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
            return std::nullopt;
        }
    }
    auto scheme = url_scheme(url);
    if (scheme.empty()) {
        return std::nullopt;
    }
    // Lower-casing keeps the length, so the scheme's size still measures the original text; the
    // extra one skips the colon.
    std::string_view rest = url.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    if (authority.find_first_of("@%") != std::string_view::npos) {
        return std::nullopt;
    }

    ParsedUrl parsed;
    parsed.scheme = std::move(scheme);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal contains colons itself, so its port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]" and port "8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
        }
    } else if (const std::size_t port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    parsed.host = ascii_lower(host);
    // An empty port ("host:") means the default port, as in browsers.
    if (!port.empty()) {
        std::uint32_t number = 0;
        // from_chars stops at the first non-digit, so the end check is what refuses "80a"; a
        // number too large for 32 bits comes back as an error.
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc{} || end != port.data() + port.size() || number > 65535) {
            return std::nullopt;
        }
        parsed.port = number;
    } else {
        parsed.port = default_port(parsed.scheme);
    }

    const std::string_view after_authority = rest.substr(authority_end);
    parsed.path =
        after_authority.substr(0, std::min(after_authority.find_first_of("?#"), after_authority.size()));
    if (parsed.path.empty()) {
        parsed.path = "/";
    }
    // The path starts with a slash by now, so segments begin at index 1; "/a/../b" is refused at
    // its second segment. A trailing slash just yields an empty last segment.
    std::size_t start = 1;
    while (start <= parsed.path.size()) {
        const std::size_t end = std::min(parsed.path.find('/', start), parsed.path.size());
        if (is_dot_segment(std::string_view(parsed.path).substr(start, end - start))) {
            return std::nullopt;
        }
        start = end + 1;
    }
    return parsed;
}

std::string origin_of(std::string_view url) {
    const auto parsed = parse_url(url);
    if (!parsed) {
        return {};
    }
    std::string origin = parsed->scheme + "://" + parsed->host;
    if (parsed->port && parsed->port != default_port(parsed->scheme)) {
        origin += ":" + std::to_string(*parsed->port);
    }
    return origin;
}

} // namespace tessalune
