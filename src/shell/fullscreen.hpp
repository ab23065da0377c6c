#pragma once

#include "shell/window_placement.hpp"
#include "support/gobject_ptr.hpp"

#include <string_view>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// A window's fullscreen, as its page asks for it (the Fullscreen API, a video say) or as a saved
// state restores it, and the notice that tells the user how to leave: "Press Esc to leave full
// screen", over the page for a few seconds, announced to screen readers. Esc is the user's way
// out, never the page's: the page does not see that key, and after it the page is kept out of
// fullscreen until the user next clicks in it. The page's fullscreen is never the window's state:
// it is not saved, and it ends before the window hides. UI thread only.
class Fullscreen {
public:
    // Puts the notice above the web view in overlay.
    Fullscreen(GtkWindow* window, WebKitWebView* view, GtkOverlay* overlay, WindowPlacement& placement);
    ~Fullscreen();
    Fullscreen(const Fullscreen&) = delete;
    Fullscreen& operator=(const Fullscreen&) = delete;

    // Ends a fullscreen the page asked for.
    void leave_page_fullscreen();
    // The page's document went (its web process ended): its fullscreen ended with it.
    void end_with_document();
    // A saved state asks for fullscreen: entered with the notice (once the window is on screen),
    // and Esc leaves it.
    void enter_restored();
    // Esc in the window, before the page sees it: true when it left a fullscreen, so the page
    // must not get the key.
    bool escape();
    // The window is being destroyed: nothing more is done to it.
    void window_gone();

private:
    static gboolean on_enter(WebKitWebView* view, gpointer self);
    static gboolean on_leave(WebKitWebView* view, gpointer self);
    static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
    static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);

    // Shows the notice for kNoticeSeconds, with one Info line that starts with why.
    void show_notice(std::string_view why);
    void hide_notice();
    void exit_document_fullscreen();

    static constexpr guint kNoticeSeconds = 4;
    GtkWindow* m_window;
    WebKitWebView* m_view;
    WindowPlacement& m_placement;
    GtkWidget* m_notice = nullptr; // owned by the overlay
    guint m_notice_timer = 0;
    // Whether the page is kept out after Esc until the user clicks in it.
    bool m_refused = false;
    // A fullscreen a saved state asked for, and whether its notice waits for the window to map.
    bool m_restored = false;
    bool m_notice_on_map = false;
    std::vector<SignalConnection> m_signals;
};

} // namespace tessalune::shell
