#include "tab/download_name.hpp"

#include "support/atomic_file.hpp"
#include "support/file_descriptor.hpp"
#include "support/file_io.hpp"
#include "support/gobject_ptr.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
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

namespace {

// The copy made as an unnamed file in the target directory, named only once whole; linkat
// refuses a name that is taken. EOPNOTSUPP (or EISDIR from an old kernel) when the file system
// has no unnamed files.
std::expected<std::filesystem::path, int>
copy_as_unnamed_file(int in, int target, const std::filesystem::path& dir, std::string_view name) {
    FileDescriptor copy(::openat(target, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!copy) {
        return std::unexpected(errno);
    }
    if (!copy_contents(in, copy.get())) {
        return std::unexpected(errno == EOPNOTSUPP || errno == EISDIR ? EIO : errno);
    }
    const auto proc_path = fmt::format("/proc/self/fd/{}", copy.get());
    return place_under_free_name(dir, name, [&](const std::string& candidate) {
        return attempt_result(
            ::linkat(AT_FDCWD, proc_path.c_str(), target, candidate.c_str(), AT_SYMLINK_FOLLOW));
    });
}

// The copy made under a hidden name of its own in the target directory, created exclusively
// (never an existing file, never through a link), then moved to the first free candidate by a
// rename that refuses a taken name. Where the file system cannot refuse in a rename (NFS), a
// hard link does, and the hidden name goes after it. Nothing of a failed copy stays.
std::expected<std::filesystem::path, int>
copy_under_hidden_name(int in, int target, const std::filesystem::path& dir, std::string_view name) {
    std::string hidden;
    FileDescriptor copy;
    for (int attempt = 0; attempt < 8 && !copy; ++attempt) {
        hidden = temporary_name(std::string(kFallbackName));
        copy = FileDescriptor(
            ::openat(target, hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!copy && errno != EEXIST) {
            return std::unexpected(errno);
        }
    }
    if (!copy) {
        return std::unexpected(EEXIST);
    }
    std::expected<std::filesystem::path, int> moved = std::unexpected(EIO);
    bool renamed = false;
    if (!copy_contents(in, copy.get())) {
        moved = std::unexpected(errno);
    } else {
        moved = place_under_free_name(dir, name, [&](const std::string& candidate) {
            return attempt_result(
                ::renameat2(target, hidden.c_str(), target, candidate.c_str(), RENAME_NOREPLACE));
        });
        renamed = moved.has_value();
        if (!moved && moved.error() == EINVAL) {
            moved = place_under_free_name(dir, name, [&](const std::string& candidate) {
                return attempt_result(::linkat(target, hidden.c_str(), target, candidate.c_str(), 0));
            });
        }
    }
    if (!renamed) {
        // Linked or failed: the hidden name goes either way.
        ::unlinkat(target, hidden.c_str(), 0);
    }
    return moved;
}

} // namespace

std::expected<std::filesystem::path, std::string> move_to_unique_name(const std::filesystem::path& from,
                                                                      const std::filesystem::path& dir,
                                                                      std::string_view name,
                                                                      UnnamedFiles unnamed) {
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
    // Another file system (or one without RENAME_NOREPLACE): copied, and named only once whole.
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        return failed(errno);
    }
    if (unnamed == UnnamedFiles::WhereSupported) {
        moved = copy_as_unnamed_file(in.get(), target.get(), dir, name);
    } else {
        moved = std::unexpected(EOPNOTSUPP);
    }
    if (!moved && (moved.error() == EOPNOTSUPP || moved.error() == EISDIR)) {
        // NFS, vfat and the like have no unnamed files.
        moved = copy_under_hidden_name(in.get(), target.get(), dir, name);
    }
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

// Content types the desktop runs, installs or hands to an interpreter when a file of that type
// is opened, as its MIME database names them (their subtypes and aliases count too): programs,
// libraries, desktop entries, scripts, application bundles and package formats.
constexpr const char* kRunnableTypes[]{
    "application/x-executable",
    "application/x-sharedlib",
    "application/x-desktop",
    "application/x-shellscript",
    "application/x-csh",
    "application/x-perl",
    "text/x-python",
    "text/x-python3",
    "application/x-python-bytecode",
    "application/x-ruby",
    "application/x-php",
    "text/x-lua",
    "text/x-tcl",
    "application/x-awk",
    "application/javascript",
    "text/vbscript",
    "text/x-ms-regedit",
    "application/x-ms-dos-executable",
    "application/x-msdownload",
    "application/x-msi",
    "application/x-java",
    "application/x-java-archive",
    "application/x-java-jnlp-file",
    "text/vnd.sun.j2me.app-descriptor",
    "application/vnd.appimage",
    "application/x-iso9660-appimage",
    "application/vnd.flatpak",
    "application/vnd.flatpak.ref",
    "application/vnd.flatpak.repo",
    "application/vnd.snap",
    "application/vnd.debian.binary-package",
    "application/x-rpm",
    "application/x-source-rpm",
    "application/vnd.android.package-archive",
    "application/x-xpinstall",
};

// What the desktop's MIME database makes of the file, from its name and first bytes.
bool runnable_type(std::string_view name, std::string_view head) {
    const std::string file_name(name);
    // No bytes at all would be guessed as an empty file whatever the name says: then the name
    // alone decides, as it will for whoever fills the file later.
    const auto* data = head.empty() ? nullptr : reinterpret_cast<const guchar*>(head.data());
    const GCharPtr type(g_content_type_guess(file_name.c_str(), data, head.size(), nullptr));
    return type && std::ranges::any_of(kRunnableTypes, [&](const char* runnable) {
               return g_content_type_is_a(type.get(), runnable) != FALSE;
           });
}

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
    // A desktop entry's group header, wherever comments, blank lines or padding put it.
    if (head.find("[Desktop Entry]") != std::string_view::npos) {
        return true;
    }
    const auto extension = ascii_lower(last_extension(name));
    if (!extension.empty() &&
        std::ranges::find(kRunnableExtensions, extension) != std::end(kRunnableExtensions)) {
        return true;
    }
    return runnable_type(name, head);
}

} // namespace tessalune::tab
