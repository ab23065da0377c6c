#pragma once

#include "support/file_identity.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// The scope of the page's file-system commands as a decision over paths: glob patterns, path
// normal form, and admission by allow and deny lists. The patterns arrive with their variables
// already resolved (base_directories.hpp); nothing here looks at the environment or the disk.

// Allow and deny lists of absolute path patterns, variables already resolved. Within one
// component "*" matches any run of characters and "?" one character ("\" escapes either); a
// component "**" matches any number of components, none included, so "X/**" admits X itself.
struct PathScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // Directories denied by what they are, not by how they are spelt (the session and the
    // caches), so that another spelling on a case-insensitive file system reaches nothing below
    // them either. Checked by the file-system service against the disk.
    std::vector<FileIdentity> denied_directories;
};

// Glob match of a whole text against a pattern with "*", "?" and "\" escapes. Used for single
// path components and for window labels, so "*" crosses no boundary other than the text's end.
bool glob_match(std::string_view pattern, std::string_view text);

// A literal text as a pattern that matches only itself: "*", "?" and "\" escaped.
std::string escape_glob(std::string_view literal);

// Whether a path or pattern has a "." or ".." component.
bool has_dot_component(std::string_view path);

// Lexical normal form of an absolute path: "//" and "." collapse, ".." removes the component
// before it. Nullopt for a relative or empty path, for one that climbs above the root, and for
// one with a NUL byte. Symbolic links are not looked at.
std::optional<std::string> normalize_absolute_path(std::string_view path);

// Whether a path in normal form matches a resolved pattern.
bool path_matches(std::string_view pattern, std::string_view normalized_path);

// Whether a path in normal form is the root of one of the scope's allowed directories ("X" for
// an allow pattern "X/**"). A root may be read or listed, but it is the shell's: no file command
// creates, replaces or removes it, or the page could turn the application's directory into a
// file and every later save of the user's settings would fail.
bool is_scope_root(const PathScope& scope, std::string_view normalized_path);

std::string forbidden_path_text(std::string_view path);

// The normal form of the path when it matches an allow pattern and no deny pattern; otherwise
// forbidden_path_text of the path as given. Callers open the returned path, not the one given.
std::expected<std::string, std::string> admit_path(const PathScope& scope, std::string_view path);

} // namespace tessalune::bridge
