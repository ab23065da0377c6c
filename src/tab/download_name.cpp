#include "tab/download_name.hpp"

#include "support/file_descriptor.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <iterator>
#include <unistd.h>

namespace tessalune::tab {

namespace {

constexpr std::string_view kFallbackName = "download";
// Extensions longer than this are read as part of the name: "notes.from-the-meeting".
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr unsigned kMaxCandidates = 10000;

// The code point of one well-formed UTF-8 sequence.
char32_t decode(std::string_view sequence) {
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
    };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

enum class Kind { Kept, Separator, Dropped };

bool in(char32_t c, char32_t first, char32_t last) {
    return c >= first && c <= last;
}

Kind classify(char32_t c) {
    // Separators, and characters drawn like them: "invoice∕..∕x" must not read as a path.
    constexpr std::u32string_view kSlashes =
        U"/\\\u2044\u2215\u2571\u2572\u29F5\u29F8\u29F9\u2F03\u3033\uFF0F\uFF3C\u1735";
    if (kSlashes.find(c) != std::u32string_view::npos) {
        return Kind::Separator;
    }
    // Controls (C0, DEL, C1), and what changes the direction or hides in a name: marks,
    // embeddings, overrides and isolates; zero-width, joiners, invisible operators and the
    // byte-order mark; soft hyphen and combining grapheme joiner; line and paragraph
    // separators; the Hangul fillers, Khmer inherent vowels, the Mongolian vowel separator and
    // the Braille blank, which show as nothing or as a space; interlinear annotations; tags.
    constexpr std::u32string_view kInvisible =
        U"\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180E\u2800\u3164\uFEFF\uFFA0";
    if (c < 0x20 || in(c, 0x7F, 0x9F) || kInvisible.find(c) != std::u32string_view::npos ||
        in(c, 0x200B, 0x200F) || in(c, 0x2028, 0x202E) || in(c, 0x2060, 0x206F) || in(c, 0xFFF9, 0xFFFB) ||
        in(c, 0xE0000, 0xE007F)) {
        return Kind::Dropped;
    }
    return Kind::Kept;
}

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

std::string clean_download_name(std::string_view suggested, std::size_t limit) {
    std::string name;
    name.reserve(suggested.size());
    for (std::size_t at = 0; at < suggested.size();) {
        const int sequence = utf8_sequence_length(suggested.substr(at));
        if (sequence < 0) {
            at += static_cast<std::size_t>(-sequence);
            continue;
        }
        const auto length = static_cast<std::size_t>(sequence);
        const auto character = suggested.substr(at, length);
        at += length;
        switch (classify(decode(character))) {
        case Kind::Kept:
            name.append(character);
            break;
        case Kind::Separator:
            name += '_';
            break;
        case Kind::Dropped:
            break;
        }
    }
    const auto first = name.find_first_not_of(". ");
    if (first == std::string::npos) {
        return std::string(kFallbackName);
    }
    name.erase(0, first);
    while (is_trimmed(name.back())) {
        name.pop_back();
    }
    return fit(name, {}, limit);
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

std::string numbered_name(std::string_view name, unsigned n, std::size_t limit) {
    return fit(name, n == 0 ? std::string() : fmt::format(" ({})", n), limit);
}

namespace {

// Copies the whole of in into out. False with errno set on failure.
bool copy_contents(int in, int out) {
    char buffer[64 * 1024];
    for (;;) {
        const auto got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return ::fsync(out) == 0;
        }
        if (!write_all(out, std::string_view(buffer, static_cast<std::size_t>(got)))) {
            return false;
        }
    }
}

// What a candidate's attempt came to: taken (done), the name is someone else's (try the next),
// the name is too long for this file system, or another failure (errno) that this way of
// moving cannot get past.
enum class Attempt { Done, Taken, TooLong, Failed };

Attempt attempt_result(int result) {
    if (result == 0) {
        return Attempt::Done;
    }
    if (errno == EEXIST) {
        return Attempt::Taken;
    }
    return errno == ENAMETOOLONG ? Attempt::TooLong : Attempt::Failed;
}

// Tries each candidate of name with `place` until one is free. Names refused as too long are
// tried again at the short bound.
template <typename Place>
std::expected<std::filesystem::path, int> place_under_free_name(const std::filesystem::path& dir,
                                                                std::string_view name, Place place) {
    for (const auto limit : {kMaxFileNameBytes, kShortFileNameBytes}) {
        bool too_long = false;
        for (unsigned n = 0; n < kMaxCandidates && !too_long; ++n) {
            const auto candidate = numbered_name(name, n, limit);
            switch (place(candidate)) {
            case Attempt::Done:
                return dir / candidate;
            case Attempt::Taken:
                break;
            case Attempt::TooLong:
                too_long = true;
                break;
            case Attempt::Failed:
                return std::unexpected(errno);
            }
        }
        if (!too_long) {
            return std::unexpected(EEXIST);
        }
    }
    return std::unexpected(ENAMETOOLONG);
}

} // namespace

std::expected<std::filesystem::path, std::string> move_to_unique_name(const std::filesystem::path& from,
                                                                      const std::filesystem::path& dir,
                                                                      std::string_view name) {
    const auto failed = [&](int code) {
        return std::unexpected(fmt::format("cannot move {} into {}: {}", from.filename().string(),
                                           dir.string(), os_error_text(code)));
    };
    FileDescriptor target(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!target) {
        return failed(errno);
    }
    // The same file system: renamed, the name refused when taken.
    auto moved = place_under_free_name(dir, name, [&](const std::string& candidate) {
        return attempt_result(
            ::renameat2(AT_FDCWD, from.c_str(), target.get(), candidate.c_str(), RENAME_NOREPLACE));
    });
    if (moved) {
        return *moved;
    }
    if (moved.error() != EXDEV && moved.error() != EINVAL && moved.error() != ENOSYS) {
        return failed(moved.error());
    }
    // Another file system (or one without RENAME_NOREPLACE): copied into an unnamed file,
    // which gets its name only when whole; linkat refuses a name that is taken.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        return failed(errno);
    }
    FileDescriptor copy(::openat(target.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!copy) {
        return failed(errno);
    }
    if (!copy_contents(in.get(), copy.get())) {
        return failed(errno);
    }
    const auto proc_path = fmt::format("/proc/self/fd/{}", copy.get());
    moved = place_under_free_name(dir, name, [&](const std::string& candidate) {
        return attempt_result(
            ::linkat(AT_FDCWD, proc_path.c_str(), target.get(), candidate.c_str(), AT_SYMLINK_FOLLOW));
    });
    if (!moved) {
        return failed(moved.error());
    }
    ::unlink(from.c_str());
    return *moved;
}

namespace {

// Extensions of what the desktop runs, installs or hands to an interpreter when opened.
constexpr std::string_view kRunnableExtensions[]{
    "desktop", "kdesktop", "directory", "appimage",   "run",        "bin", "elf", "out",  "so",   "ko",
    "x86_64",  "aarch64",  "sh",        "bash",       "zsh",        "ksh", "csh", "tcsh", "fish", "command",
    "py",      "pyc",      "pyo",       "pyw",        "pyz",        "pl",  "pm",  "rb",   "php",  "lua",
    "tcl",     "js",       "mjs",       "jar",        "exe",        "com", "msi", "bat",  "cmd",  "scr",
    "pif",     "vbs",      "vbe",       "wsf",        "ps1",        "hta", "cpl", "lnk",  "reg",  "deb",
    "rpm",     "snap",     "flatpak",   "flatpakref", "flatpakrepo"};

std::string_view last_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

} // namespace

bool runs_when_opened(std::string_view name, std::string_view head) {
    // Programs and scripts by their first bytes: ELF (AppImages are ELF too), DOS and Windows
    // executables, Java classes, and anything that starts with an interpreter line.
    for (const std::string_view magic : {"\x7f"
                                         "ELF",
                                         "MZ", "#!", "\xca\xfe\xba\xbe"}) {
        if (head.starts_with(magic)) {
            return true;
        }
    }
    // A desktop entry's group header, wherever comments and blank lines put it.
    if (head.find("[Desktop Entry]") != std::string_view::npos) {
        return true;
    }
    const auto extension = ascii_lower(last_extension(name));
    return !extension.empty() &&
           std::ranges::find(kRunnableExtensions, extension) != std::end(kRunnableExtensions);
}

} // namespace tessalune::tab
