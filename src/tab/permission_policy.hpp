#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessalune::tab {

// What a page may ask for. Anything WebKit names that is not listed here is Other.
enum class PermissionKind {
    Notifications,
    Microphone,
    Camera,
    ScreenCapture,
    ClipboardRead,
    Geolocation,
    Other,
};

enum class PermissionDecision { Allow, Deny, Ask };

// One request or query as the decision sees it.
struct PermissionQuery {
    // The origin of the document that asks, as origin_of serialises it.
    std::string_view origin;
    // The front end's origin.
    std::string_view front_end_origin;
    PermissionKind kind = PermissionKind::Other;
    // Whether the main window is the active window (clipboard reads need it).
    bool window_active = false;
    // The user's earlier answer for this kind in this run, where one was asked for.
    std::optional<bool> user_answer;
};

// The one decision table for permission requests and permission queries, so what a page's
// permissions.query reports is what a request of the same kind would get:
//   any origin other than the front end's    → Deny
//   notifications                            → Allow
//   microphone, camera, screen capture       → Ask, then the user's answer for the rest of the run
//   clipboard read                           → Allow while the main window is active, else Deny
//   geolocation and everything else          → Deny
PermissionDecision decide_permission(const PermissionQuery& query);

// The kind for a permission name of the Permissions API ("notifications", "microphone", …).
PermissionKind permission_kind_from_name(std::string_view name);

// A lower-case name for log lines.
std::string_view permission_kind_name(PermissionKind kind);

} // namespace tessalune::tab
