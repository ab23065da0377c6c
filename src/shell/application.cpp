#include "shell/application.hpp"

#include "settings/settings_store.hpp"
#include "shell/desktop_handle.hpp"
#include "shell/launcher_badge.hpp"
#include "shell/own_directories.hpp"
#include "support/callback_guard.hpp"
#include "support/executable.hpp"
#include "support/logging.hpp"
#include "support/startup_trace.hpp"

#include <cassert>
#include <csignal>
#include <fmt/format.h>
#include <glib-unix.h>

namespace tessalune::shell {

Application::Application(Context context, SetupHook setup, WindowEventHook window_event,
                         SecondLaunchHook second_launch,
                         std::shared_ptr<const bridge::CommandRegistry> registry)
    : m_context(std::move(context)), m_setup(std::move(setup)), m_window_event(std::move(window_event)),
      m_second_launch(std::move(second_launch)),
      m_deep_links(std::make_shared<services::DeepLinkService>(m_context.config->deep_link_schemes)) {
    // The environment and the user-dirs file are read once, here; plugin calls use the result.
    // The shell's own directories exist from here on, before any page loads, so that none of
    // them is ever the page's to create, and the private ones are known by identity.
    const auto directories = bridge::BaseDirectories::from_environment();
    make_own_directories(directories);
    const auto& window_state = m_context.config->window_state;
    if (!directories.app_config.empty() && window_state.file_name.find('/') == std::string::npos) {
        m_window_state_file = services::window_state_file(directories.app_config, window_state.file_name);
        m_window_state_writer = std::make_unique<services::WindowStateWriter>(
            runtime().blocking_executor(tessalune::runtime::BlockingClass::FileIo), m_window_state_file);
    }
    m_window_state_flags = window_state.aspects;
    m_alive = std::shared_ptr<Application>(this, [](Application*) {});
    auto desktop = std::make_shared<DesktopHandle>(std::weak_ptr<Desktop>(m_alive));
    m_notifications = desktop->notifications();
    m_handle = std::move(desktop);
    m_page_calls =
        std::make_unique<PageCalls>(*m_context.config, std::move(registry), m_handle, directories.resolved());
    m_executable = running_executable();
    // Unique on the session bus under the profile's name: a later launch hands its command line
    // (arguments and working directory) to this copy.
    m_gtk_app =
        gtk_application_new(m_context.config->application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    m_single_instance = std::make_unique<SingleInstance>(
        m_gtk_app,
        SingleInstance::Handlers{
            .first_launch = [this](const std::vector<std::string>& arguments) { start(arguments); },
            .later_launch = [this](const std::vector<std::string>& arguments,
                                   const std::string& cwd) { later_launch(arguments, cwd); },
            .activated = [this] { present_main_window(); },
        });
}

Application::~Application() {
    for (const auto source : m_signal_sources) {
        g_source_remove(source);
    }
    // Late calls from other threads, queued for the UI thread, find nothing from here on.
    m_alive.reset();
    m_preferences.reset();
    m_trays.clear();
    m_windows.clear();
    m_retired.clear();
    m_engine.reset();
    m_single_instance.reset();
    g_object_unref(m_gtk_app);
}

int Application::run(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        m_launch_arguments.emplace_back(argv[i]);
    }
    const int status = g_application_run(G_APPLICATION(m_gtk_app), argc, argv);
    return status != 0 ? status : m_exit_status;
}

Window* Application::window(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

std::expected<tray::TrayIcon*, std::string> Application::add_tray(tray::TrayOptions options) {
    if (m_trays.contains(options.id)) {
        return std::unexpected(fmt::format("a tray icon \"{}\" exists already", options.id));
    }
    // GApplication connects to the session bus at start-up, before any window exists; without
    // a session bus it has no connection and the icon exists only here.
    auto* connection = g_application_get_dbus_connection(G_APPLICATION(m_gtk_app));
    auto icon = tray::TrayIcon::create(connection, std::move(options));
    if (!icon) {
        return std::unexpected(icon.error());
    }
    auto* raw = icon->get();
    m_trays.emplace(raw->id(), std::move(*icon));
    return raw;
}

tray::TrayIcon* Application::tray(std::string_view id) {
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second.get();
}

void Application::set_unread_count(std::uint32_t count) {
    send_launcher_count(g_application_get_dbus_connection(G_APPLICATION(m_gtk_app)),
                        m_context.config->identifier + ".desktop", count);
    for (auto& [id, tray] : m_trays) {
        tray->set_attention(count > 0);
    }
    // More unread than before means new messages; a window the user looks at needs no hint.
    auto* main = window(config::kMainWindowLabel);
    if (main != nullptr && count > m_unread_count && !main->is_focused()) {
        main->request_attention();
    }
    // Everything was read (on another device, say): nothing is left to call the user back for.
    if (main != nullptr && count == 0) {
        main->clear_attention();
    }
    m_unread_count = count;
}

void Application::emit(std::string_view event, const Json& payload) {
    // Walks the windows and calls WebKit: other threads reach it through AppHandle::emit.
    assert(g_main_context_is_owner(g_main_context_default()));
    for (auto& [label, window] : m_windows) {
        window->emit(event, payload);
    }
}

void Application::exit(int status) {
    m_exit_status = status;
    if (!m_exiting) {
        m_exiting = true;
        for (auto& [label, window] : m_windows) {
            window->leave_page_fullscreen();
        }
        save_window_states();
    }
    g_application_quit(G_APPLICATION(m_gtk_app));
}

void Application::listen(std::string event, EventListener listener) {
    m_listeners.emplace(std::move(event), std::move(listener));
}

void Application::trigger(std::string_view event, const std::string& payload) {
    const auto [first, last] = m_listeners.equal_range(event);
    for (auto it = first; it != last; ++it) {
        it->second(*this, payload);
    }
}

void Application::save_window_states(std::uint32_t flags, services::WindowStateWriter::Done done) {
    if (!m_window_state_writer) {
        if (done) {
            done(std::unexpected(std::string("no configuration directory")));
        }
        return;
    }
    services::WindowStates open_windows;
    for (const auto& [label, window] : m_windows) {
        open_windows.emplace(label, window->state());
    }
    m_window_state_writer->save(std::move(open_windows), flags, std::move(done));
}

bool Application::finish_window_state_saves(std::chrono::milliseconds limit) {
    return !m_window_state_writer || m_window_state_writer->flush(limit);
}

void Application::restore_window_state(std::string_view label, std::uint32_t flags,
                                       std::move_only_function<void(bool restored)> done) {
    if (window(label) == nullptr || !m_window_state_writer) {
        done(false);
        return;
    }
    // Read on the file-I/O thread after any save still being written, applied back here.
    m_window_state_writer->load([weak = weak(), label = std::string(label), flags,
                                 done = std::move(done)](services::LoadedStates loaded) mutable {
        runtime::run_on_main(
            [weak, label, flags, loaded = std::move(loaded), done = std::move(done)]() mutable {
                const auto app = weak.lock();
                auto* target = app ? app->window(label) : nullptr;
                const auto it = loaded.states.find(label);
                if (target == nullptr || it == loaded.states.end()) {
                    done(false);
                    return;
                }
                target->restore_state(it->second, flags);
                done(true);
            });
    });
}

void Application::set_preferences_actions(PreferencesActions actions) {
    m_preferences_actions = std::move(actions);
}

void Application::present_preferences() {
    if (!m_preferences) {
        m_preferences =
            std::make_unique<PreferencesWindow>(settings::SettingsStore::instance(), m_preferences_actions);
    }
    m_preferences->present();
}

void Application::set_proxy(const settings::ProxySetting& proxy) {
    if (m_engine) {
        m_engine->set_proxy(proxy);
    }
}

void Application::set_spelling_languages(const std::vector<std::string>& languages) {
    if (m_engine) {
        m_engine->set_spelling_languages(languages);
    }
}

void Application::present_main_window() {
    if (auto* main = window(config::kMainWindowLabel)) {
        main->present();
    }
}

bool Application::front_end_loaded() {
    auto* main = window(config::kMainWindowLabel);
    return main != nullptr && main->channel_key().has_value();
}

void Application::front_end_committed(Window& committed) {
    // The notification buttons speak to the main window's front end.
    if (&committed == window(config::kMainWindowLabel)) {
        m_notifications->front_end_loaded();
    }
}

gboolean Application::on_terminate_signal(gpointer self) {
    guard_callback("The end of the session", [&] {
        // A session that ends (log-out, shutdown) asks with SIGTERM: leave the orderly way.
        static_cast<Application*>(self)->exit(0);
    });
    return G_SOURCE_CONTINUE;
}

void Application::later_launch(const std::vector<std::string>& arguments, const std::string& cwd) {
    if (m_second_launch) {
        m_second_launch(*this, arguments, cwd);
    }
    if (auto payload = m_deep_links->take_new_arguments(arguments)) {
        trigger(services::kNewUrlEvent, *payload);
    }
}

void Application::start(const std::vector<std::string>& arguments) {
    startup_trace::mark("first launch: bus name owned");
    m_deep_links->take_launch_arguments(arguments);
    if (g_application_get_dbus_connection(G_APPLICATION(m_gtk_app)) == nullptr) {
        logging::warn(logging::Target::Desktop,
                      "No session bus: running as a lone instance; later launches start their own copy");
    }
    m_signal_sources.push_back(g_unix_signal_add(SIGTERM, on_terminate_signal, this));
    m_signal_sources.push_back(g_unix_signal_add(SIGINT, on_terminate_signal, this));
    create_windows();
    if (m_setup) {
        if (auto result = m_setup(*this); !result) {
            runtime::fatal_stop("Failed to setup app: " + result.error());
        }
    }
    // The first navigation starts only now, so every document-start script the setup hook
    // installed is in place for the front end's first document.
    for (auto& [label, window] : m_windows) {
        window->open();
    }
}

void Application::create_windows() {
    m_engine = std::make_unique<WebEngine>(*m_context.config, m_notifications,
                                           [this] { return window(config::kMainWindowLabel); });
    const WindowParts parts{
        .gtk_application = m_gtk_app,
        .web_context = m_engine->context(),
        .product_name = m_context.config->product_name,
        .app = m_handle,
        .notifications = m_notifications,
    };
    for (const auto& config : m_context.config->windows) {
        m_windows.emplace(config.label, std::make_unique<Window>(*this, parts, config));
    }
    startup_trace::mark("windows made");
    // The saved state goes on before the setup hook, so letterboxing snaps the restored size,
    // and before the first show, so each window maps once at its place.
    if (!m_window_state_file.empty()) {
        const auto loaded = services::load_window_states(m_window_state_file);
        if (loaded.problem) {
            logging::warn(logging::Target::Desktop, "Window state file " + m_window_state_file.string() +
                                                        " " + *loaded.problem +
                                                        "; using the default window placement");
        }
        for (const auto& [label, window] : m_windows) {
            if (const auto it = loaded.states.find(label); it != loaded.states.end()) {
                window->restore_state(it->second, m_window_state_flags);
            }
        }
    }
}

bool Application::on_close_requested(Window& window) {
    WindowEvent event{WindowEventKind::CloseRequested};
    if (m_window_event) {
        m_window_event(*this, window, event);
    }
    // Saved on the way to the tray too: a session that ends while hidden keeps the place.
    save_window_states();
    return event.prevent_close;
}

void Application::forget_window(std::string_view label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end()) {
        return;
    }
    // The window's own signal handler is still on the stack: release the object later.
    m_retired.push_back(std::move(it->second));
    m_windows.erase(it);
    runtime::run_on_main(weak(), [](Application& app) { app.m_retired.clear(); });
}

void Application::handle_page_call(Window& window, std::string location, bridge::Call call) {
    m_page_calls->route(window.label(), location, std::move(call));
}

} // namespace tessalune::shell
