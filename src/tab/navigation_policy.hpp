#pragma once

#include <string>
#include <string_view>

namespace tessalune::tab {

// What a navigation of the main window's web view is: an action (a link, a script, a form, a
// redirect) before anything is fetched, a request for a new window, or the response of a load
// about to be shown.
enum class NavigationKind { Action, NewWindow, Response };
enum class Frame { Main, Sub };

struct Navigation {
    NavigationKind kind = NavigationKind::Action;
    Frame frame = Frame::Main;
    std::string_view uri;
    // Whether the user's own click or key started it, as the engine saw it.
    bool user_gesture = false;
    // For a response: whether it would be saved rather than shown (Content-Disposition:
    // attachment, or a type the engine cannot show), so that letting it go on may start a
    // download.
    bool attachment = false;
    // For a response: the Referer its request carried, empty when none.
    std::string_view referer;
};

enum class NavigationVerdict {
    Allow,         // the engine goes on with it
    OpenInBrowser, // refused here and handed to the desktop's application for the address
    Refuse,        // refused, nothing else happens
};

// Decides a navigation in the window that holds the front end. The main frame holds only the
// front end (and the shell's own pages); pages elsewhere open in the desktop's browser, and
// only when the user asked for them, so no page or frame can start a program on its own. Only
// the main frame's responses become downloads: a frame's attachment is refused, whatever its
// origin or referrer policy, since the engine does not say which document a frame holds. A
// main-frame response becomes a download only when a front-end document asked for it, as its
// Referer shows: a frame of another origin can send the top window to an attachment (after a
// click, with "noreferrer"), and that navigation carries no Referer. (A link with the download
// attribute, which the engine honours only for its own document's origin, is no navigation
// response: see download_allowed.)
// Pure: the front end and the shell's own pages are named by the caller.
class NavigationPolicy {
public:
    NavigationPolicy(std::string front_end, std::string shell_scheme)
        : m_front_end(std::move(front_end)), m_shell_scheme(std::move(shell_scheme)) {}

    NavigationVerdict decide(const Navigation& navigation) const;

    // Whether a URI is the front end's (its origin, below its path).
    bool is_front_end(std::string_view uri) const;
    // Whether a URI is one of the shell's own pages (the offline page).
    bool is_shell_page(std::string_view uri) const;

private:
    std::string m_front_end;
    std::string m_shell_scheme;
};

// The addresses the desktop may be asked to open: web pages and mail.
bool opens_in_browser(std::string_view uri);

} // namespace tessalune::tab
