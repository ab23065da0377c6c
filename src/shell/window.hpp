#pragma once

#include "bridge/page_gate.hpp"
#include "config/app_config.hpp"
#include "services/window_state/window_state.hpp"
#include "shell/context_menu.hpp"
#include "shell/crash_recovery.hpp"
#include "shell/offline_page_watcher.hpp"
#include "shell/page_permissions.hpp"
#include "support/gobject_ptr.hpp"
#include "support/json.hpp"

#include <deque>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

class Application;

// The name of the private script world where the bridge script and the native message
// handler live. Page scripts run in the default world and cannot reach it.
inline constexpr const char* kBridgeWorld = "tessalune-bridge";
inline constexpr const char* kMessageHandler = "tessalune";

// One configured window: a GtkWindow holding a WebKitWebView. UI thread only.
class Window {
public:
    Window(Application& app, const config::WindowConfig& config, WebKitWebContext* web_context);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return m_config.label; }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_web_view; }

    // Shows the window (when configured visible) and starts its first navigation, to the
    // configured front-end location.
    void open();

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

    // Installs a script that runs at document start in the top frame's page world of every
    // document loaded from now on.
    void add_document_start_script(std::string_view source);

    // Evaluates a script in the current document's page world; the result is discarded.
    void evaluate_script(std::string_view source);

    // Emits an event to the page's listeners. Events go only into a front-end document; while
    // none is committed they wait, up to kMaxPendingEvents, the oldest dropped first.
    void emit(std::string_view event, const Json& payload);
    static constexpr std::size_t kMaxPendingEvents = 256;

    // Ends a fullscreen the page asked for (a video, say). The page's fullscreen is never the
    // window's state: it is not saved, and it ends before the window hides or the program ends.
    void leave_page_fullscreen();

    // The URI of the document the web view currently shows, or is loading.
    std::string current_uri() const;

    // The channel key of the committed front-end document, which its isolation frame is
    // served; none while the main frame holds anything else.
    const std::optional<bridge::IsolationKey>& channel_key() const { return m_gate.key(); }

    // The window's state as last seen on screen: its normal size and position, and whether it
    // is maximized, visible, decorated, fullscreen.
    services::WindowState state() const;

    // Applies a saved state. Before the window is first shown it is placed there when it maps;
    // afterwards it moves at once. A saved hidden state is not applied: the window shows as
    // configured, so a start never looks like a failed one.
    void restore_state(const services::WindowState& saved, std::uint32_t flags);

private:
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
    static gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static gboolean on_focus_in(GtkWidget* widget, GdkEventFocus* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static gboolean on_enter_fullscreen(WebKitWebView* view, gpointer self);
    static gboolean on_leave_fullscreen(WebKitWebView* view, gpointer self);

    void install_channel();
    void flush_events();
    void deliver_event(const std::string& script);
    void document_committed();
    void receive_page_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // Decides a navigation before anything is fetched; true when it was decided here.
    bool decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action, bool new_window);
    void open_externally(const std::string& uri);

    Application& m_app;
    config::WindowConfig m_config;
    GtkWindow* m_window = nullptr;       // owned by GTK once shown; destroyed by close()
    WebKitWebView* m_web_view = nullptr; // owned by m_window
    GObjectPtr<WebKitUserContentManager> m_content;
    std::vector<SignalConnection> m_signals;
    // Admission of page messages, holding the committed document's channel key.
    bridge::PageGate m_gate;
    // The normal geometry, updated from configure events while neither maximized nor
    // fullscreen, and the states the window manager reports.
    services::WindowState m_state;
    std::deque<std::string> m_pending_events;
    std::unique_ptr<OfflinePageWatcher> m_offline;
    std::unique_ptr<CrashRecovery> m_crash_recovery;
    std::unique_ptr<ContextMenu> m_context_menu;
    std::unique_ptr<PagePermissions> m_permissions;
    bool m_dropped_events = false;
    // Whether the page holds the window fullscreen (the Fullscreen API), as opposed to the user.
    bool m_page_fullscreen = false;
};

} // namespace tessalune::shell
