#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalune::tab {

// The longest file name most Linux file systems take, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The name a download is saved under, from the name the server or the page suggested, which is
// outside input: path separators become "_", control characters and bytes that are not UTF-8
// are dropped, leading dots and spaces and trailing dots and spaces are removed, and the result
// fits in one file name (the extension kept). Nothing left gives "download".
std::string clean_download_name(std::string_view suggested);

// Whether a download may go ahead: only documents of the front end's origin download. The
// engine does not tell which document started a download, so this reads what the request
// carries: its URL must be on the front end's origin (http or https) or be a blob: URL that a
// front-end document made, and a Referer, where the request has one, must be on that origin
// too. data: URLs and every other scheme are refused: their maker cannot be told.
bool download_allowed(std::string_view uri, std::string_view referer, std::string_view front_end_origin);

// The n-th candidate for a cleaned name: the name itself for 0, otherwise "stem (n).ext"
// ("report (1).txt", "archive (2).tar.gz"), shortened in the stem to stay one file name.
std::string numbered_name(std::string_view name, unsigned n);

// Creates a new empty file in dir under the first free candidate of name, exclusively
// (O_CREAT | O_EXCL, no symbolic link followed), so no existing file is ever replaced and two
// downloads at once never take the same name. Returns the path created.
std::expected<std::filesystem::path, std::string> create_unique_file(const std::filesystem::path& dir,
                                                                     std::string_view name);

} // namespace tessalune::tab
