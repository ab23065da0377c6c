#pragma once

#include "bridge/base_directories.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tessalune::bridge {

// Page commands with this prefix ("plugin:SERVICE|COMMAND") reach the platform services and run
// only when the permission set grants them; other names are the program's own commands.
inline constexpr std::string_view kPluginPrefix = "plugin:";

using ScopeId = std::uint32_t;

// Content the shell serves itself or loads from the front-end location.
struct LocalContext {};

// Pages whose URL matches one of the glob patterns. The built-in set grants nothing to remote
// pages; the variant exists so that a grant always states where it applies.
struct RemoteContext {
    std::span<const std::string_view> urls;
};

using GrantContext = std::variant<LocalContext, RemoteContext>;

// One grant of one command. It applies to a call from a window whose label matches one of the
// window patterns, or from a page view whose label matches one of the page-view patterns, when
// its context admits the calling page.
struct CommandGrant {
    std::string_view service;
    std::string_view command;
    std::span<const std::string_view> windows;
    std::span<const std::string_view> webviews;
    GrantContext context;
    std::optional<ScopeId> scope;
};

// Path patterns of a scope, before their variables are resolved.
struct ScopeSpec {
    ScopeId id;
    std::span<const std::string_view> allow;
    std::span<const std::string_view> deny;
};

// The built-in permission set.
std::span<const CommandGrant> command_grants();
std::span<const ScopeSpec> path_scopes();
const ScopeSpec* find_scope(ScopeId id);

// The scope of plugin:fs|read_file: the application's data and config directories, Downloads,
// Pictures, Videos and Documents.
inline constexpr ScopeId kReadScope = 1;
PathScope read_scope(const BaseDirectories& dirs);

// What counts as local content: URLs on the shell's own isolation scheme, and URLs under the
// front-end location (same scheme, host and port, path below its path, no user info).
struct LocalOrigins {
    std::string isolation_scheme; // e.g. "isolation-<uuid>", without "://"
    std::string front_end;        // e.g. "http://localhost:3000/"
};

// Where a call comes from.
struct CallOrigin {
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url;
};

// An allowed call. `checked` is false for names outside the permission set, which no grant
// governs; otherwise `scope` holds the resolved path lists of the matching grants.
struct PermissionGrant {
    bool checked = false;
    PathScope scope;
};

bool is_local_content(std::string_view url, const LocalOrigins& origins);

std::string not_allowed_text(std::string_view command);

// Allows a "plugin:" name when at least one of its grants matches the caller; every other name
// passes unchecked. Refusals carry not_allowed_text.
std::expected<PermissionGrant, std::string> check_permission(std::string_view command,
                                                             const CallOrigin& origin,
                                                             const LocalOrigins& origins,
                                                             const BaseDirectories& dirs);

} // namespace tessalune::bridge
