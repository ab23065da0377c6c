#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalune::tab {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest an encrypted home directory (eCryptfs) takes: a name refused as too long is
// shortened to this and tried again.
inline constexpr std::size_t kShortFileNameBytes = 143;

// The name a download is saved under, from the name the server or the page suggested, which is
// outside input. Path separators and their look-alikes (∕ ⁄ ／ ⧸ ＼ ⧵) become "_"; dropped are
// bytes that are not UTF-8, C0 and C1 controls and DEL, direction marks, embeddings, overrides
// and isolates, zero-width and invisible characters, fillers (U+115F, U+1160, U+3164, U+FFA0),
// line and paragraph separators and tag characters, so a name shows what it is and its
// extension cannot be hidden or reversed. Leading dots and spaces and trailing dots and spaces
// are removed, and the result fits in `limit` bytes with the extension kept. Nothing left gives
// "download".
std::string clean_download_name(std::string_view suggested, std::size_t limit = kMaxFileNameBytes);

// Whether a download may go ahead, from what its request carries: its URL must be on the front
// end's origin (http or https) or be a blob: URL that a front-end document made, and a Referer,
// where the request has one, must be on that origin too. data: URLs and every other scheme are
// refused: their maker cannot be told. Which frame started it is decided before the download
// exists (a frame's response never becomes a download; see NavigationPolicy).
bool download_allowed(std::string_view uri, std::string_view referer, std::string_view front_end_origin);

// The n-th candidate for a cleaned name: the name itself for 0, otherwise "stem (n).ext"
// ("report (1).txt", "archive (2).tar.gz"), shortened in the stem to stay within limit bytes.
std::string numbered_name(std::string_view name, unsigned n, std::size_t limit = kMaxFileNameBytes);

// Whether a copy across file systems may be made as an unnamed file. Never is for tests: it
// takes the way of a file system without unnamed files (NFS, vfat) on any file system.
enum class UnnamedFiles { WhereSupported, Never };

// Moves the finished file `from` into dir under the first free candidate of name, never
// replacing anything there and never following a link: a rename that refuses an existing name
// (RENAME_NOREPLACE), or where the file systems differ, a copy made as an unnamed file in dir
// and given its name only once whole (O_TMPFILE, then linkat, which also refuses an existing
// name). A file system without unnamed files gets the copy under an exclusively created hidden
// name in dir, moved by a rename that refuses an existing name (or a hard link, which does
// too). `from` is gone afterwards. Returns the path the file took.
std::expected<std::filesystem::path, std::string>
move_to_unique_name(const std::filesystem::path& from, const std::filesystem::path& dir,
                    std::string_view name, UnnamedFiles unnamed = UnnamedFiles::WhereSupported);

// How much of the start of a file runs_when_opened looks at.
inline constexpr std::size_t kRunnableHeadBytes = std::size_t{64} << 10;

// Whether the desktop would run a file rather than show it when asked to open it: programs
// (ELF, including AppImages, and Windows executables, by their first bytes whatever the name),
// scripts (a "#!" line, or a script's extension), desktop entries (by extension, or a
// "[Desktop Entry]" group anywhere in head), installable packages and the like, and every
// content type of that kind that the desktop's MIME database guesses from the name and head.
// `name` is the name the file has on disk; `head` is its first kRunnableHeadBytes bytes.
bool runs_when_opened(std::string_view name, std::string_view head);

} // namespace tessalune::tab
