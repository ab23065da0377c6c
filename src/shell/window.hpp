#pragma once

#include "config/app_config.hpp"
#include "services/notification/web_notifications.hpp"
#include "services/window_state/window_state.hpp"
#include "shell/close_grace.hpp"
#include "shell/context_menu.hpp"
#include "shell/crash_recovery.hpp"
#include "shell/fullscreen.hpp"
#include "shell/offline_page_watcher.hpp"
#include "shell/page_channel.hpp"
#include "shell/page_permissions.hpp"
#include "shell/window_host.hpp"
#include "shell/window_placement.hpp"
#include "support/gobject_ptr.hpp"
#include "support/json.hpp"
#include "tab/navigation_policy.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// One configured window: a GtkWindow holding a WebKitWebView. UI thread only.
class Window {
public:
    Window(WindowHost& host, const WindowParts& parts, const config::WindowConfig& config);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return m_config.label; }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_web_view; }

    // Starts its first navigation, to the configured front-end location, and then shows the
    // window (when configured visible), which maps while the web process starts.
    void open();

    // Brings the window to the user: shown, restored from the task bar, focused.
    void present();

    // Best-effort window actions.
    void show();
    void hide();
    void focus();
    void unminimize();
    void close();
    bool is_focused() const;
    bool is_visible() const;

    // Asks for the user's attention (the window's urgency hint: the task bar flashes or marks
    // the window) until the window next gains the focus.
    void request_attention();
    void clear_attention();

    // The page's text at this per cent of its normal size, at once. Only the text grows: the
    // layout's width, the screen and the pixel ratio the page sees stay as the letterboxing and
    // the anti-fingerprinting script make them.
    void set_text_size(int percent);

    // Installs a script that runs at document start in the top frame's page world of every
    // document loaded from now on.
    void add_document_start_script(std::string_view source);

    // Evaluates a script in the current document's page world; the result is discarded.
    void evaluate_script(std::string_view source);

    // Emits an event to the page's listeners (see PageChannel::emit).
    void emit(std::string_view event, const Json& payload);

    // Ends a fullscreen the page asked for (a video, say). The page's fullscreen is never the
    // window's state: it is not saved, and it ends before the window hides or the program ends.
    // Entering it shows "Press Esc to leave full screen" for a few seconds; Esc leaves it and
    // keeps the page out until the user next clicks in it.
    void leave_page_fullscreen();

    // The URI of the document the web view currently shows, or is loading.
    std::string current_uri() const;

    // The channel key of the committed front-end document, which its isolation frame is
    // served; none while the main frame holds anything else.
    const std::optional<bridge::IsolationKey>& channel_key() const { return m_channel->key(); }

    // The window's state as last seen on screen: its normal size and position, and whether it
    // is maximized, visible, decorated, fullscreen.
    services::WindowState state() const;

    // Applies a saved state. Before the window is first shown it is placed there when it maps;
    // afterwards it moves at once. A saved hidden state is not applied: the window shows as
    // configured, so a start never looks like a failed one.
    void restore_state(const services::WindowState& saved, std::uint32_t flags);

private:
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
    // One Info line for a refused navigation (see m_refusals_logged).
    void log_refusal(const tab::Navigation& navigation);

    void document_committed();
    // A close that goes ahead: the window hides at once and is destroyed when the events emitted
    // to the page so far have reached it, or after CloseGrace::kCloseGraceMs.
    void close_after_delivery();

    WindowHost& m_host;
    config::WindowConfig m_config;
    GtkWindow* m_window = nullptr;       // owned by GTK once shown; destroyed by close()
    WebKitWebView* m_web_view = nullptr; // owned by m_window
    GObjectPtr<WebKitUserContentManager> m_content;
    std::vector<SignalConnection> m_signals;
    tab::NavigationPolicy m_navigation;
    std::unique_ptr<OfflinePageWatcher> m_offline;
    std::unique_ptr<CrashRecovery> m_crash_recovery;
    std::unique_ptr<ContextMenu> m_context_menu;
    std::unique_ptr<PagePermissions> m_permissions;
    std::unique_ptr<services::WebNotifications> m_web_notifications;
    std::unique_ptr<PageChannel> m_channel;
    std::unique_ptr<WindowPlacement> m_placement;
    std::unique_ptr<Fullscreen> m_fullscreen;
    // Set once a close goes ahead.
    std::unique_ptr<CloseGrace> m_close_grace;
    // The refusals logged for the current document (kind, frame and origin).
    std::set<std::string> m_refusals_logged;
};

} // namespace tessalune::shell
