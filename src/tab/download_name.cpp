#include "tab/download_name.hpp"

#include "support/file_descriptor.hpp"
#include "support/os_error.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

namespace tessalune::tab {

namespace {

constexpr std::string_view kFallbackName = "download";
// Extensions longer than this are read as part of the name: "notes.from-the-meeting".
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr unsigned kMaxCandidates = 10000;

// The longest prefix of text of at most limit bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Where the extension begins ("report.txt" → ".txt", "a.tar.gz" → ".tar.gz"); npos for none.
std::size_t extension_start(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) {
        return std::string_view::npos;
    }
    if (const auto tar = name.rfind(".tar.", dot);
        tar != std::string_view::npos && tar > 0 && tar + 4 == dot) {
        return tar;
    }
    return dot;
}

bool is_trimmed(char c) {
    return c == '.' || c == ' ';
}

// Fits name into limit bytes, shortening the stem and keeping the extension.
std::string fit(std::string_view name, std::string_view suffix_before_extension, std::size_t limit) {
    const auto ext_at = extension_start(name);
    const auto stem = ext_at == std::string_view::npos ? name : name.substr(0, ext_at);
    const auto extension = ext_at == std::string_view::npos ? std::string_view{} : name.substr(ext_at);
    const auto room = limit - std::min(limit, extension.size() + suffix_before_extension.size());
    std::string out(utf8_prefix(stem, room));
    // A shortened stem must not end in a dot or space either.
    while (out.size() < stem.size() && !out.empty() && is_trimmed(out.back())) {
        out.pop_back();
    }
    if (out.empty()) {
        out = kFallbackName;
    }
    out += suffix_before_extension;
    out += extension;
    return out;
}

} // namespace

std::string clean_download_name(std::string_view suggested) {
    std::string name;
    name.reserve(suggested.size());
    for (std::size_t at = 0; at < suggested.size();) {
        const int sequence = utf8_sequence_length(suggested.substr(at));
        if (sequence < 0) {
            ++at;
            continue;
        }
        const auto length = static_cast<std::size_t>(sequence);
        const char c = suggested[at];
        if (length == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)) {
            ++at;
            continue;
        }
        if (length == 1 && (c == '/' || c == '\\')) {
            name += '_';
        } else {
            name.append(suggested.substr(at, length));
        }
        at += length;
    }
    const auto first = name.find_first_not_of(". ");
    if (first == std::string::npos) {
        return std::string(kFallbackName);
    }
    name.erase(0, first);
    while (is_trimmed(name.back())) {
        name.pop_back();
    }
    return fit(name, {}, kMaxFileNameBytes);
}

bool download_allowed(std::string_view uri, std::string_view referer, std::string_view front_end_origin) {
    if (front_end_origin.empty()) {
        return false;
    }
    const auto scheme = url_scheme(uri);
    std::string origin;
    if (scheme == "blob") {
        origin = origin_of(uri.substr(uri.find(':') + 1));
    } else if (scheme == "http" || scheme == "https") {
        origin = origin_of(uri);
    }
    if (origin != front_end_origin) {
        return false;
    }
    return referer.empty() || origin_of(referer) == front_end_origin;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) {
        return std::string(name);
    }
    return fit(name, fmt::format(" ({})", n), kMaxFileNameBytes);
}

std::expected<std::filesystem::path, std::string> create_unique_file(const std::filesystem::path& dir,
                                                                     std::string_view name) {
    for (unsigned n = 0; n < kMaxCandidates; ++n) {
        auto path = dir / numbered_name(name, n);
        FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd) {
            if (fd.close() != 0) {
                return std::unexpected(os_error_text(errno));
            }
            return path;
        }
        if (errno != EEXIST) {
            return std::unexpected(os_error_text(errno));
        }
    }
    return std::unexpected(fmt::format("no free name for {} in {}", name, dir.string()));
}

} // namespace tessalune::tab
