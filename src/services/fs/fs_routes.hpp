#pragma once

#include "bridge/path_scope.hpp"
#include "services/service_router.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tessalune::services {

// plugin:fs|read_file, read_text_file, write_text_file, exists and mkdir. Each is allowed only
// inside the path scope that the permission set hands to the call; the others answer
// "forbidden path: " and the path as given.
void register_fs_routes(ServiceRouter& router);

// The operations behind the routes. They block on the disk (run them on the blocking pool) and
// decide on real locations: a path is allowed only when the real location of what is opened lies
// inside the scope, checked once before opening and again on the opened descriptor, so neither
// ".." nor a symbolic link (nor one swapped in between) leads outside. Scope patterns must be
// built from real directories (BaseDirectories::resolved).
std::expected<std::vector<std::uint8_t>, std::string> read_scoped_file(const bridge::PathScope& scope,
                                                                       const std::string& path);
std::expected<std::string, std::string> read_scoped_text_file(const bridge::PathScope& scope,
                                                              const std::string& path);
// Replaces the file atomically: a temporary file in the same directory, written and synced,
// then renamed over the target, so that a crash leaves the old or the new content, never half.
// An existing file keeps its permission bits; a symbolic link at the target is replaced, not
// followed.
std::expected<void, std::string> write_scoped_text_file(const bridge::PathScope& scope,
                                                        const std::string& path, std::string_view contents);
std::expected<bool, std::string> scoped_exists(const bridge::PathScope& scope, const std::string& path);
enum class MkdirMode { Single, Recursive };
std::expected<void, std::string> scoped_mkdir(const bridge::PathScope& scope, const std::string& path,
                                              MkdirMode mode);

} // namespace tessalune::services
