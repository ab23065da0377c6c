#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/base_directories.hpp"
#include "bridge/dispatcher.hpp"
#include "config/app_config.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "services/deep_link/deep_link.hpp"
#include "services/service_router.hpp"
#include "services/window_state/window_state_writer.hpp"
#include "settings/settings_store.hpp"
#include "shell/desktop.hpp"
#include "shell/page_calls.hpp"
#include "shell/preferences_window.hpp"
#include "shell/single_instance.hpp"
#include "shell/tray/tray_icon.hpp"
#include "shell/web_engine.hpp"
#include "shell/window.hpp"
#include "shell/window_host.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessalune::shell {

class Application;

// What the application is built from. Channel keys are not part of it: each front-end
// document gets its own when it commits (see Window).
struct Context {
    const config::AppConfig* config = nullptr;
};

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
    WindowEventKind kind;
    // A close-request handler sets this to keep the window open.
    bool prevent_close = false;
};

using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
using WindowEventHook = std::function<void(Application&, Window&, WindowEvent&)>;
// Called in the running copy when the program is launched again, with the new launch's
// arguments (without the program name) and working directory.
using SecondLaunchHook =
    std::function<void(Application&, const std::vector<std::string>& arguments, const std::string& cwd)>;
// A listener of one of the shell's own events; receives the payload text.
using EventListener = std::function<void(Application&, const std::string& payload)>;

// Assembles an application: the hooks and the command handler.
class Builder {
public:
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& on_second_launch(SecondLaunchHook hook);
    Builder& invoke_handler(std::shared_ptr<const bridge::CommandRegistry> registry);

    std::expected<std::unique_ptr<Application>, std::string> build(Context context);

private:
    SetupHook m_setup;
    WindowEventHook m_window_event;
    SecondLaunchHook m_second_launch;
    std::shared_ptr<const bridge::CommandRegistry> m_registry;
};

// The webview application shell: a GtkApplication with the configured windows, the page
// channel and the command dispatcher. Lives on the UI thread; other threads reach it through its
// handle, which goes through run_on_main (runtime/main_thread.hpp).
class Application final : public Desktop, public WindowHost {
public:
    ~Application() override;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the main loop until the application ends; returns the exit status. Only one copy
    // runs per session: a launch while another copy runs hands its arguments and working
    // directory to that copy and returns 0 at once, without a window.
    int run(int argc, char** argv);

    // The window with this label, looked up each time; nullptr when there is none.
    Window* window(std::string_view label) override;
    // Brings the main window to the user (shown, restored, focused), hidden to the tray or not.
    void present_main_window() override;
    bool front_end_loaded() override;
    void front_end_committed(Window& window) override;

    // What the Preferences window changes beyond the settings; set once by the setup hook.
    void set_preferences_actions(PreferencesActions actions);
    // Shows the one Preferences window, made on first use. UI thread.
    void present_preferences() override;
    // Applies the spelling languages to every web view at once; empty: the locale's.
    void set_spelling_languages(const std::vector<std::string>& languages);
    // The page's traffic follows this proxy setting from its next request on.
    void set_proxy(const settings::ProxySetting& proxy);

    // Builds a tray icon and keeps it under its identifier until the application ends. It
    // appears on the session bus of the application, when there is one. UI thread only.
    std::expected<tray::TrayIcon*, std::string> add_tray(tray::TrayOptions options);
    // The tray icon with this identifier, looked up each time; nullptr when there is none.
    tray::TrayIcon* tray(std::string_view id);
    bridge::TrayController* tray_controller(std::string_view id) override { return tray(id); }

    // Shows the unread count on the launcher badge and in the trays' attention state, and asks
    // for attention on the main window when the count grows while it is not focused. UI thread.
    void set_unread_count(std::uint32_t count) override;

    // Emits an event to the pages of every window. Best effort; UI thread only (other threads
    // use AppHandle::emit, which carries the emission there).
    void emit(std::string_view event, const Json& payload) override;

    // The orderly end: saves the windows' state, then ends the main loop with this status.
    void exit(int status) override;

    // The shell's own events (not the page's): a listener lives until the process ends.
    void listen(std::string event, EventListener listener);
    void trigger(std::string_view event, const std::string& payload);

    const std::shared_ptr<services::DeepLinkService>& deep_links() const { return m_deep_links; }

    // The launch arguments of this process, program name first.
    const std::vector<std::string>& launch_arguments() const { return m_launch_arguments; }
    // The installed program, resolved at start; a restart runs it, so that after an update has
    // replaced the file the new version starts, not the one still running.
    const std::filesystem::path& executable() const { return m_executable; }

    // Saves the state of every window to the state file (the aspects in flags; the others keep
    // their saved values), keeping entries of other windows. The states are taken now; the file
    // is written on the runtime's file-I/O pool, in order, and done hears how that went.
    void save_window_states(std::uint32_t flags = services::kStateAll,
                            services::WindowStateWriter::Done done = nullptr) override;
    // Waits, at most limit, until the saves made so far are on disk; false if one is still
    // being written. The end of the program calls it before the runtime stops.
    bool finish_window_state_saves(std::chrono::milliseconds limit);
    // Applies the saved state of one window, read off the UI thread after any save still being
    // written; done hears on the UI thread, false when there is none.
    void restore_window_state(std::string_view label, std::uint32_t flags,
                              std::move_only_function<void(bool restored)> done) override;

    // Starts a fresh copy of this program with the launch arguments and then exits with 0. The
    // application's bus name is released first, so the new copy becomes the primary instance
    // instead of handing its launch to this one. UI thread.
    void restart() override;

    // The platform services' page commands. Routes are added before the main loop starts.
    services::ServiceRouter& service_router() { return m_page_calls->services(); }
    // The user's directories as the fs scopes see them: read at start, links resolved.
    const bridge::BaseDirectories& base_directories() const { return m_page_calls->base_directories(); }

    const Context& context() const { return m_context; }
    std::shared_ptr<bridge::AppHandle> handle() const { return m_handle; }
    // The notification home that every notification of the program goes through. UI thread.
    const std::shared_ptr<services::Notifications>& notifications() const { return m_notifications; }
    runtime::Runtime& runtime() { return runtime::Runtime::global(); }

    // A call that came through a window's page channel, after decryption and the origin check.
    void handle_page_call(Window& window, std::string location, bridge::Call call) override;

    GtkApplication* gtk_application() const { return m_gtk_app; }

    // Called by a window when the user asks to close it; true keeps it open.
    bool on_close_requested(Window& window) override;
    // Called by a window whose GTK window is gone; the object is released later.
    void forget_window(std::string_view label) override;

    // The application for callbacks that may come after it has gone: it is released on the UI
    // thread as the application ends, so one locked there stays valid while it is used.
    std::weak_ptr<Application> weak() const { return m_alive; }

private:
    friend class Builder;
    Application(Context context, SetupHook setup, WindowEventHook window_event,
                SecondLaunchHook second_launch, std::shared_ptr<const bridge::CommandRegistry> registry);

    static gboolean on_terminate_signal(gpointer self);
    void start(const std::vector<std::string>& arguments);
    void later_launch(const std::vector<std::string>& arguments, const std::string& cwd);
    void create_windows();

    Context m_context;
    SetupHook m_setup;
    WindowEventHook m_window_event;
    SecondLaunchHook m_second_launch;
    std::multimap<std::string, EventListener, std::less<>> m_listeners;
    std::shared_ptr<services::DeepLinkService> m_deep_links;
    std::vector<std::string> m_launch_arguments;
    std::filesystem::path m_executable;
    std::filesystem::path m_window_state_file;
    std::unique_ptr<services::WindowStateWriter> m_window_state_writer;
    std::uint32_t m_window_state_flags = services::kStateAll;
    // Owns nothing: a liveness token for weak(), released first as the application ends.
    std::shared_ptr<Application> m_alive;
    std::shared_ptr<bridge::AppHandle> m_handle;
    std::shared_ptr<services::Notifications> m_notifications;
    std::unique_ptr<PageCalls> m_page_calls;
    std::unique_ptr<WebEngine> m_engine;
    GtkApplication* m_gtk_app = nullptr;
    std::map<std::string, std::unique_ptr<Window>, std::less<>> m_windows;
    std::vector<std::unique_ptr<Window>> m_retired;
    std::map<std::string, std::unique_ptr<tray::TrayIcon>, std::less<>> m_trays;
    PreferencesActions m_preferences_actions;
    std::unique_ptr<PreferencesWindow> m_preferences;
    std::unique_ptr<SingleInstance> m_single_instance;
    bool m_exiting = false;
    std::uint32_t m_unread_count = 0;
    std::vector<guint> m_signal_sources;
    int m_exit_status = 0;
};

} // namespace tessalune::shell
