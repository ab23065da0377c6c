#include "tab/navigation_policy.hpp"

#include "bridge/permissions.hpp"
#include "support/url.hpp"

namespace tessalune::tab {

bool opens_in_browser(std::string_view uri) {
    const auto scheme = url_scheme(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

bool NavigationPolicy::is_front_end(std::string_view uri) const {
    return bridge::is_local_content(uri, bridge::LocalOrigins{{}, m_front_end});
}

bool NavigationPolicy::is_shell_page(std::string_view uri) const {
    return !m_shell_scheme.empty() && url_scheme(uri) == m_shell_scheme;
}

NavigationVerdict NavigationPolicy::decide(const Navigation& navigation) const {
    const auto uri = navigation.uri;
    const bool external = opens_in_browser(uri);
    switch (navigation.kind) {
    case NavigationKind::NewWindow:
        // New windows and target=_blank links never open inside the shell.
        return navigation.user_gesture && external ? NavigationVerdict::OpenInBrowser
                                                   : NavigationVerdict::Refuse;
    case NavigationKind::Response:
        // A frame's attachment would be a download that any document in any frame could start
        // without a click: only the main frame downloads.
        if (navigation.frame == Frame::Sub) {
            return navigation.attachment ? NavigationVerdict::Refuse : NavigationVerdict::Allow;
        }
        // The main window stays on the front end. What was already fetched is never handed to
        // the desktop: that is decided before the request, with the user's gesture.
        if (is_shell_page(uri)) {
            return NavigationVerdict::Allow;
        }
        if (!is_front_end(uri)) {
            return NavigationVerdict::Refuse;
        }
        if (navigation.attachment &&
            (navigation.referer.empty() || origin_of(navigation.referer) != origin_of(m_front_end))) {
            return NavigationVerdict::Refuse;
        }
        return NavigationVerdict::Allow;
    case NavigationKind::Action:
        break;
    }
    if (url_scheme(uri) == "file") {
        // A dropped file never turns the window into a file viewer.
        return NavigationVerdict::Refuse;
    }
    if (is_front_end(uri) || !external) {
        // Documents of the engine's own schemes (about:blank, data:, blob:, the isolation
        // page) load in frames; in the main frame they are replaced once they commit.
        return NavigationVerdict::Allow;
    }
    if (navigation.user_gesture) {
        return NavigationVerdict::OpenInBrowser;
    }
    if (url_scheme(uri) == "mailto") {
        return NavigationVerdict::Refuse;
    }
    // Without a gesture a frame may still load a page of its own; a main-frame response from
    // elsewhere is refused when it arrives.
    return NavigationVerdict::Allow;
}

} // namespace tessalune::tab
