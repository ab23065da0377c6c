/*
 * Decides permission queries in one switch that is reached once the asking origin has matched the
 * front end's, and maps kinds to and from names through one table. Nothing is remembered here: the
 * user's earlier answer and the window's activity arrive inside the query, so the caller keeps
 * them.
 */
#include "tab/permission_policy.hpp"

#include <array>
#include <utility>

namespace tessalune::tab {

namespace {

constexpr std::array<std::pair<std::string_view, PermissionKind>, 7> kNames{{
    {"notifications", PermissionKind::Notifications},
    {"microphone", PermissionKind::Microphone},
    {"camera", PermissionKind::Camera},
    {"display-capture", PermissionKind::ScreenCapture},
    {"clipboard-read", PermissionKind::ClipboardRead},
    {"geolocation", PermissionKind::Geolocation},
    {"other", PermissionKind::Other},
}};

} // namespace

PermissionDecision decide_permission(const PermissionQuery& query) {
    // Two empty origins would compare equal, so emptiness is tested too; otherwise a query with
    // neither origin filled in would pass.
    if (query.origin.empty() || query.origin != query.front_end_origin) {
        return PermissionDecision::Deny;
    }
    switch (query.kind) {
    case PermissionKind::Notifications:
        return PermissionDecision::Allow;
    case PermissionKind::Microphone:
    case PermissionKind::Camera:
    case PermissionKind::ScreenCapture:
        // The optional's own truth says that an answer exists, its value what it was: a stored
        // false denies instead of asking again.
        if (query.user_answer) {
            return *query.user_answer ? PermissionDecision::Allow : PermissionDecision::Deny;
        }
        return PermissionDecision::Ask;
    case PermissionKind::ClipboardRead:
        return query.window_active ? PermissionDecision::Allow : PermissionDecision::Deny;
    case PermissionKind::Geolocation:
    case PermissionKind::Other:
        return PermissionDecision::Deny;
    }
    return PermissionDecision::Deny;
}

PermissionKind permission_kind_from_name(std::string_view name) {
    for (const auto& [text, kind] : kNames) {
        if (text == name) {
            return kind;
        }
    }
    // Names match exactly, case included: "Camera" ends up here and is denied.
    return PermissionKind::Other;
}

std::string_view permission_kind_name(PermissionKind kind) {
    for (const auto& [text, k] : kNames) {
        if (k == kind) {
            return text;
        }
    }
    return "other";
}

} // namespace tessalune::tab
