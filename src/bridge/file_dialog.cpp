/*
 * Turns an item chosen in a file dialog into the path text the page receives. Local paths go
 * straight to UTF-8 cleaning, while URIs first pass through a strict file URI parser that gives up
 * on anything it cannot map to a local path.
 */
#include "bridge/file_dialog.hpp"

#include "support/utf8.hpp"

#include <cctype>

namespace tessalune::bridge {

namespace {

// Returns -1 for a character that is not a hex digit, which the decoder below takes as a malformed
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The local path of a file URI, percent-decoded, as bytes; nullopt for anything else.
std::optional<std::string> file_uri_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file:";
    if (uri.size() < kScheme.size() || !equals_ignoring_case(uri.substr(0, kScheme.size()), kScheme)) {
        return std::nullopt;
    }
    std::string_view rest = uri.substr(kScheme.size());
    // Query and fragment are cut before decoding, so an escaped %3F or %23 stays part of the file
    // name. With neither present, find_first_of gives npos and min keeps the whole text.
    rest = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = std::min(rest.find('/'), rest.size());
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !equals_ignoring_case(host, "localhost")) {
            return std::nullopt;
        }
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) {
        return std::nullopt;
    }
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // An escape needs two characters after the percent sign: in "/a%4" i is 2 and i + 2 equals
        // the size 4, so it is refused. "%2F" gives 2 * 16 + 15 = 47, a slash.
        const int high = i + 2 < rest.size() ? hex_value(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // A C path ends at the first NUL, so a path holding one names a different file.
    if (path.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

} // namespace

// Cleaning comes after percent-decoding, since the escapes may themselves spell bytes that are not
// UTF-8.
std::optional<std::string> chosen_path_text(const ChosenItem& item) {
    if (const auto* local = std::get_if<LocalPath>(&item)) {
        return utf8_lossy(local->bytes);
    }
    if (auto path = file_uri_path(std::get<ChosenUri>(item).uri)) {
        return utf8_lossy(*path);
    }
    return std::nullopt;
}

} // namespace tessalune::bridge
