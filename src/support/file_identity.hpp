#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalune {

// What a file is, whatever name reaches it: its device and inode. Two spellings of one
// directory on a case-insensitive file system, or a bind mount, have the same identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The identity of what the path names, following links; nullopt when it does not exist.
std::optional<FileIdentity> identity_of(const std::string& path);

// Whether an absolute path is one of the directories, or lies anywhere below one of them, by
// identity: each existing directory on the way is looked at, so no other spelling of a denied
// directory reaches into it.
bool within_directories(std::span<const FileIdentity> directories, std::string_view path);

} // namespace tessalune
