#pragma once

#include "support/gobject_ptr.hpp"
#include "tab/navigation_policy.hpp"

#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Spell checking in the chosen languages, or with none chosen in the languages of the user's
// locale; the engine uses those for which a dictionary is installed and skips the others. Called
// again whenever the choice changes.
void enable_spell_checking(WebKitWebContext* context, const std::vector<std::string>& chosen);

// Makes a web view's context menu an editor's, not a browser's: editing, spelling, copying
// links and images, and downloading a linked file or an image stay; navigation (Back, Forward,
// Stop, Reload), new windows and the inspector go. "Open Link" opens the link as a click would,
// by the window's navigation policy: the front end in the window, other pages in the user's
// browser. UI thread only.
class ContextMenu {
public:
    ContextMenu(WebKitWebView* view, tab::NavigationPolicy policy);
    ContextMenu(const ContextMenu&) = delete;
    ContextMenu& operator=(const ContextMenu&) = delete;

private:
    static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                    WebKitHitTestResult* hit, gpointer self);
    void edit(WebKitContextMenu* menu, WebKitHitTestResult* hit);

    GObjectPtr<WebKitWebView> m_view;
    tab::NavigationPolicy m_policy;
    SignalConnection m_signal;
};

} // namespace tessalune::shell
