/*
 * Decides which plugin commands a window may call and which paths such a call may touch.
 * check_permission walks a fixed grant table, keeps the rows that fit the command, the window or
 * webview label and the page's locality, and merges the path scopes those rows name into one
 * result. The scopes come from a table built on first use, whose patterns still contain variables;
 * add_scope_patterns receives the base directories along with them. Apart from that table, which
 * does not change once built, no state is shared between calls.
 */
#include "bridge/permissions.hpp"

#include "config/website_data.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <string>
#include <vector>

namespace tessalune::bridge {

namespace {

// Labels are compared through glob_match, and without a wildcard this pattern fits the label
// "main" alone.
constexpr std::array<std::string_view, 1> kMainWindow{"main"};

// Every grant of the built-in set: the main window, local content, and at most one scope.
constexpr CommandGrant main_window(std::string_view service, std::string_view command,
                                   std::optional<ScopeId> scope = std::nullopt) {
    // The empty webview list matches no label, so these grants are reached through the window
    // label alone.
    return CommandGrant{service, command, kMainWindow, {}, LocalContext{}, scope};
}

// A plugin command works only if it has a row here; without one, check_permission answers with
// not_allowed_text. The number on a row is a scope id for find_scope: write_text_file names 2, the
// scope over kWritableDirs. A row without a number allows the command but adds no paths to the
// grant.
constexpr std::array kGrants{
    main_window("app", "bundle_type"),
    main_window("app", "identifier"),
    main_window("app", "name"),
    main_window("app", "register_listener"),
    main_window("app", "remove_listener"),
    main_window("app", "shell_version"),
    main_window("app", "version"),
    main_window("autostart", "disable"),
    main_window("autostart", "enable"),
    main_window("autostart", "is_enabled"),
    main_window("clipboard-manager", "read_text"),
    main_window("clipboard-manager", "write_text"),
    main_window("deep-link", "get_current"),
    main_window("dialog", "ask"),
    main_window("dialog", "confirm"),
    main_window("dialog", "message"),
    main_window("dialog", "open"),
    main_window("dialog", "save"),
    main_window("event", "emit"),
    main_window("event", "emit_to"),
    main_window("event", "listen"),
    main_window("event", "unlisten"),
    main_window("fs", "exists"),
    main_window("fs", "mkdir"),
    main_window("fs", "read_file", 1),
    main_window("fs", "read_text_file"),
    main_window("fs", "write_text_file", 2),
    main_window("global-shortcut", "is_registered"),
    main_window("global-shortcut", "register"),
    main_window("global-shortcut", "unregister"),
    main_window("image", "from_bytes"),
    main_window("image", "from_path"),
    main_window("image", "new"),
    main_window("image", "rgba"),
    main_window("image", "size"),
    main_window("log", "log"),
    main_window("menu", "append"),
    main_window("menu", "create_default"),
    main_window("menu", "get"),
    main_window("menu", "insert"),
    main_window("menu", "is_checked"),
    main_window("menu", "is_enabled"),
    main_window("menu", "items"),
    main_window("menu", "new"),
    main_window("menu", "popup"),
    main_window("menu", "prepend"),
    main_window("menu", "remove"),
    main_window("menu", "remove_at"),
    main_window("menu", "set_accelerator"),
    main_window("menu", "set_as_app_menu"),
    main_window("menu", "set_as_help_menu_for_nsapp"),
    main_window("menu", "set_as_window_menu"),
    main_window("menu", "set_as_windows_menu_for_nsapp"),
    main_window("menu", "set_checked"),
    main_window("menu", "set_enabled"),
    main_window("menu", "set_icon"),
    main_window("menu", "set_text"),
    main_window("menu", "text"),
    main_window("notification", "batch"),
    main_window("notification", "cancel"),
    main_window("notification", "check_permissions"),
    main_window("notification", "create_channel"),
    main_window("notification", "delete_channel"),
    main_window("notification", "get_active"),
    main_window("notification", "get_pending"),
    main_window("notification", "is_permission_granted"),
    main_window("notification", "list_channels"),
    main_window("notification", "notify"),
    main_window("notification", "permission_state"),
    main_window("notification", "register_action_types"),
    main_window("notification", "register_listener"),
    main_window("notification", "remove_active"),
    main_window("notification", "request_permission"),
    main_window("notification", "show"),
    main_window("path", "basename"),
    main_window("path", "dirname"),
    main_window("path", "extname"),
    main_window("path", "is_absolute"),
    main_window("path", "join"),
    main_window("path", "normalize"),
    main_window("path", "resolve"),
    main_window("path", "resolve_directory"),
    main_window("process", "exit"),
    main_window("process", "restart"),
    main_window("resources", "close"),
    main_window("shell", "open"),
    main_window("tray", "get_by_id"),
    main_window("tray", "new"),
    main_window("tray", "remove_by_id"),
    main_window("tray", "set_icon"),
    main_window("tray", "set_icon_as_template"),
    main_window("tray", "set_menu"),
    main_window("tray", "set_show_menu_on_left_click"),
    main_window("tray", "set_temp_dir_path"),
    main_window("tray", "set_title"),
    main_window("tray", "set_tooltip"),
    main_window("tray", "set_visible"),
    main_window("updater", "check"),
    main_window("updater", "download"),
    main_window("updater", "download_and_install"),
    main_window("updater", "install"),
    main_window("webview", "get_all_webviews"),
    main_window("webview", "internal_toggle_devtools"),
    main_window("webview", "webview_position"),
    main_window("webview", "webview_size"),
    main_window("window-state", "filename"),
    main_window("window-state", "restore_state"),
    main_window("window-state", "save_window_state"),
    main_window("window", "available_monitors"),
    main_window("window", "center"),
    main_window("window", "close"),
    main_window("window", "current_monitor"),
    main_window("window", "cursor_position"),
    main_window("window", "get_all_windows"),
    main_window("window", "hide"),
    main_window("window", "inner_position"),
    main_window("window", "inner_size"),
    main_window("window", "internal_toggle_maximize"),
    main_window("window", "is_always_on_top"),
    main_window("window", "is_closable"),
    main_window("window", "is_decorated"),
    main_window("window", "is_enabled"),
    main_window("window", "is_focused"),
    main_window("window", "is_fullscreen"),
    main_window("window", "is_maximizable"),
    main_window("window", "is_maximized"),
    main_window("window", "is_minimizable"),
    main_window("window", "is_minimized"),
    main_window("window", "is_resizable"),
    main_window("window", "is_visible"),
    main_window("window", "maximize"),
    main_window("window", "minimize"),
    main_window("window", "monitor_from_point"),
    main_window("window", "outer_position"),
    main_window("window", "outer_size"),
    main_window("window", "primary_monitor"),
    main_window("window", "scale_factor"),
    main_window("window", "set_badge_count"),
    main_window("window", "set_focus"),
    main_window("window", "set_fullscreen"),
    main_window("window", "set_size"),
    main_window("window", "set_title"),
    main_window("window", "show"),
    main_window("window", "theme"),
    main_window("window", "title"),
};

// Each pattern covers the directory itself as well as everything below it, since "**" also matches
// zero components. The deny lists in ScopeTable cut pieces back out of these directories, because
// admit_path lets a deny match win.
constexpr std::array<std::string_view, 6> kReadableDirs{
    "$APPDATA/**", "$APPCONFIG/**", "$DOWNLOAD/**", "$PICTURE/**", "$VIDEO/**", "$DOCUMENT/**",
};
// Downloads, pictures, videos and documents are absent here, so a scope built from this list reads
// as narrower than the one above: a file there can be admitted for reading but not for writing.
constexpr std::array<std::string_view, 2> kWritableDirs{"$APPDATA/**", "$APPCONFIG/**"};

// What the program keeps for the user is not the page's, whichever scope or chosen directory
// would reach it: the web engine's data (cookies with HttpOnly sessions, local storage,
// IndexedDB, service workers, HSTS) and caches, the downloaded updates, the program's log (a
// page that could read or change it could mine or erase the record of what it did), and the
// program's own files beside the page's in the config directory. Every name the engine gives
// its files is denied in the data directory too, so that nothing the page writes there can ever
// be taken for the user's session, nor anything of the session read there.
// The settings choose where all traffic goes (a page that could set the proxy could take it),
// so they are the page's to read but not to write. Each of the program's files is denied with
// the hidden temporary names its atomic writes use.
constexpr std::array<std::string_view, 7> kKeptPaths{
    "$APPDATA/website-data/**",
    "$APPCACHE/**",
    "$APPDATA/logs/**",
    "$APPCONFIG/.window-state.json*",
    "$APPCONFIG/..window-state.json.*",
    "$APPCONFIG/.autostart-granted*",
    "$APPCONFIG/..autostart-granted.*",
};
// Since "*" may match nothing, the first pattern covers settings.ini itself along with longer
// names such as settings.ini.bak. The star stays within one component, so nothing in a
// subdirectory is affected. These patterns join the write deny list alone.
constexpr std::array<std::string_view, 2> kSettingsPaths{"$APPCONFIG/settings.ini*",
                                                         "$APPCONFIG/.settings.ini.*"};

// The scopes with their deny lists, made once in place: the lists hold views of the patterns
// made here.
class ScopeTable {
public:
    // The order of the steps matters. All engine patterns are formatted before any view of them is
    // taken, because a growing vector moves its strings and would leave earlier views dangling.
    // Likewise both deny lists are complete before m_scopes refers to them.
    ScopeTable() {
        for (const auto name : config::kEngineEntryNames) {
            m_engine_patterns.push_back(fmt::format("$APPDATA/{}/**", name));
            for (const auto suffix : config::kSqliteJournalSuffixes) {
                m_engine_patterns.push_back(fmt::format("$APPDATA/{}{}/**", name, suffix));
            }
        }
        m_unreadable.assign(kKeptPaths.begin(), kKeptPaths.end());
        m_unreadable.insert(m_unreadable.end(), m_engine_patterns.begin(), m_engine_patterns.end());
        // The write list starts as a copy of the read list, so a path that may not be read may not
        // be written either; a new entry for both belongs in the shared part above.
        m_unwritable = m_unreadable;
        m_unwritable.insert(m_unwritable.end(), kSettingsPaths.begin(), kSettingsPaths.end());
        m_scopes = {
            ScopeSpec{kReadScope, kReadableDirs, m_unreadable},
            ScopeSpec{2, kWritableDirs, m_unwritable},
        };
    }
    // A copy would hold views of the strings owned by the object it was copied from, and these
    // would dangle once that object was gone.
    ScopeTable(const ScopeTable&) = delete;
    ScopeTable& operator=(const ScopeTable&) = delete;

    std::span<const ScopeSpec> scopes() const { return m_scopes; }

private:
    // Owns the formatted text that the two lists below view. It must not change after
    // construction; adding a pattern could move the strings.
    std::vector<std::string> m_engine_patterns;
    std::vector<std::string_view> m_unreadable;
    std::vector<std::string_view> m_unwritable;
    // Refers to the deny lists above, so those must keep their storage for as long as the table is
    // in use.
    std::array<ScopeSpec, 2> m_scopes{};
};

const ScopeTable& scope_table() {
    // Built on the first call, with initialization that is safe across threads, and kept until the
    // program ends. The spans and pointers given out by path_scopes and find_scope therefore stay
    // valid for callers.
    static const ScopeTable table;
    return table;
}

// Compares whole path segments, not just leading characters: under "/app" come "/app" and
// "/app/x", but not "/application". A base with a closing slash, "/app/", does not include "/app".
bool path_is_under(std::string_view path, std::string_view base) {
    if (base.ends_with('/')) {
        return path.starts_with(base);
    }
    // Reading path[base.size()] stays in range, because a path that starts with the base and
    // differs from it must be longer.
    return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

bool names_grant(const CommandGrant& grant, std::string_view command) {
    // Requires a command that starts with kPluginPrefix; check_permission has returned before this
    // point for any other.
    command.remove_prefix(kPluginPrefix.size());
    // The "|" must follow the service name directly. For the service "window",
    // "window-state|filename" has "-" at index 6 and is turned down, while "window|close" goes on
    // to compare "close" with the granted command.
    if (!command.starts_with(grant.service) || command.size() <= grant.service.size() ||
        command[grant.service.size()] != '|') {
        return false;
    }
    return command.substr(grant.service.size() + 1) == grant.command;
}

// An empty pattern list matches no label, so a grant that leaves a list empty gains nothing
// through it.
bool any_label_matches(std::span<const std::string_view> patterns, std::string_view label) {
    return std::ranges::any_of(patterns,
                               [&](std::string_view pattern) { return glob_match(pattern, label); });
}

// A local grant relies on the locality worked out by the caller and ignores the URL. A remote one
// matches the whole URL as a single text, so a "*" in its pattern also runs across slashes.
bool context_admits(const GrantContext& context, std::string_view page_url, bool local) {
    if (std::holds_alternative<LocalContext>(context)) {
        return local;
    }
    return any_label_matches(std::get<RemoteContext>(context).urls, page_url);
}

} // namespace

std::span<const CommandGrant> command_grants() {
    return kGrants;
}

std::span<const ScopeSpec> path_scopes() {
    return scope_table().scopes();
}

PathScope read_scope(const BaseDirectories& dirs) {
    PathScope scope;
    const auto* spec = find_scope(kReadScope);
    // The pointer is used without a null test because ScopeTable always holds an entry for
    // kReadScope; removing that entry would break this function.
    add_scope_patterns(scope, spec->allow, spec->deny, dirs);
    return scope;
}

// Gives null for an unknown id. A found entry belongs to the static table, so callers may keep the
// pointer but do not own it.
const ScopeSpec* find_scope(ScopeId id) {
    const auto scopes = path_scopes();
    const auto found = std::ranges::find(scopes, id, &ScopeSpec::id);
    return found == scopes.end() ? nullptr : &*found;
}

// A page URL that cannot be parsed is never local, and neither is one compared with a front end
// that cannot be parsed, so bad input on either side ends in refusal.
bool is_local_content(std::string_view url, const LocalOrigins& origins) {
    const auto page = parse_url(url);
    if (!page) {
        return false;
    }
    // Every URL of the isolation scheme counts as local, whatever its host or path. An empty
    // scheme turns this test off.
    if (!origins.isolation_scheme.empty() && page->scheme == ascii_lower(origins.isolation_scheme)) {
        return true;
    }
    const auto front = parse_url(origins.front_end);
    // Scheme, host and port must all be equal before the path is considered, so the same path on
    // another port is not local.
    return front && page->scheme == front->scheme && page->host == front->host && page->port == front->port &&
           path_is_under(page->path, front->path);
}

std::string not_allowed_text(std::string_view command) {
    return "Command " + std::string(command) + " not allowed by ACL";
}

// Goes through the whole table and does not stop at the first fit, since several grants may each
// add a scope. For the plugin command "fs|write_text_file" from the local page in window "main",
// one row fits, scope 2 is looked up, and the result carries kWritableDirs with the write deny
// list.
std::expected<PermissionGrant, std::string> check_permission(std::string_view command,
                                                             const CallOrigin& origin,
                                                             const LocalOrigins& origins,
                                                             const BaseDirectories& dirs) {
    // A command without the plugin prefix is not looked up in the table and gets a default grant,
    // wherever it comes from. This return also upholds what names_grant needs.
    if (!command.starts_with(kPluginPrefix)) {
        return PermissionGrant{};
    }
    // Worked out once, ahead of the loop, so the URLs are not parsed again for each row.
    const bool local = is_local_content(origin.page_url, origins);
    PermissionGrant granted{.checked = true, .scope = {}};
    bool matched = false;
    // Scope ids already merged; two fitting grants that name the same scope would otherwise add
    // its patterns twice.
    std::vector<ScopeId> added;
    for (const auto& grant : kGrants) {
        if (!names_grant(grant, command)) {
            continue;
        }
        // Either label is enough: the grant is skipped only when both the window and the webview
        // fail to match.
        if (!any_label_matches(grant.windows, origin.window_label) &&
            !any_label_matches(grant.webviews, origin.webview_label)) {
            continue;
        }
        if (!context_admits(grant.context, origin.page_url, local)) {
            continue;
        }
        // Set before the scope is considered, so a grant without a scope, or with one already
        // merged, still allows the command.
        matched = true;
        if (!grant.scope || std::ranges::find(added, *grant.scope) != added.end()) {
            continue;
        }
        added.push_back(*grant.scope);
        // A grant naming a scope that does not exist adds no paths, so its fs calls fail.
        if (const auto* scope = find_scope(*grant.scope)) {
            add_scope_patterns(granted.scope, scope->allow, scope->deny, dirs);
        }
    }
    if (!matched) {
        return std::unexpected(not_allowed_text(command));
    }
    return granted;
}

} // namespace tessalune::bridge
