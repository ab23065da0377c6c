#include "shell/application.hpp"

#include "bridge/isolation_scheme.hpp"
#include "bridge/permissions.hpp"
#include "config/build_config.hpp"
#include "settings/settings_store.hpp"
#include "shell/context_menu.hpp"
#include "shell/desktop_handle.hpp"
#include "shell/launcher_badge.hpp"
#include "shell/page_permissions.hpp"
#include "shell/scheme_request.hpp"
#include "shell/website_data.hpp"
#include "support/callback_guard.hpp"
#include "support/executable.hpp"
#include "support/logging.hpp"
#include "support/random.hpp"

#include <cassert>
#include <csignal>
#include <fmt/format.h>
#include <glib-unix.h>

namespace tessalune::shell {

namespace {

// A fresh script nonce: 16 bytes from the operating system's generator, in base64.
std::string random_nonce() {
    auto bytes = random_bytes<16>();
    if (!bytes) {
        fatal_stop("unable to draw random bytes for a script nonce");
    }
    GCharPtr text(g_base64_encode(bytes->data(), bytes->size()));
    return text.get();
}

// Serves the isolation page on the private scheme (see bridge::serve_isolation_request).
void serve_isolation_scheme(WebKitURISchemeRequest* request, gpointer data) {
    guard_callback("Serving the isolation page", [&] {
        auto& app = *static_cast<Application*>(data);
        auto* main = app.window(config::kMainWindowLabel);
        const auto& config = *app.context().config;
        // The nonce needs no secrecy from the page, only freshness per document.
        const auto nonce = random_nonce();
        const auto response = bridge::serve_isolation_request(bridge::IsolationRequest{
            .uri = webkit_uri_scheme_request_get_uri(request),
            .from_main_view =
                main != nullptr && webkit_uri_scheme_request_get_web_view(request) == main->web_view(),
            .for_top_document =
                main != nullptr && main->current_uri().starts_with(config.isolation_scheme + ":"),
            .key = main != nullptr ? &main->channel_key() : nullptr,
            .front_end = config.front_end,
            .nonce = nonce,
        });
        if (response) {
            finish_scheme_request(request, *response);
        } else {
            refuse_scheme_request(request);
        }
    });
}

} // namespace

Application::Application(Context context, SetupHook setup, WindowEventHook window_event,
                         SecondLaunchHook second_launch,
                         std::shared_ptr<const bridge::CommandRegistry> registry)
    : m_context(std::move(context)), m_setup(std::move(setup)), m_window_event(std::move(window_event)),
      m_second_launch(std::move(second_launch)),
      m_deep_links(std::make_shared<services::DeepLinkService>(m_context.config->deep_link_schemes)) {
    // The environment and the user-dirs file are read once, here; plugin calls use the result.
    const auto directories = bridge::BaseDirectories::from_environment();
    const auto& window_state = m_context.config->window_state;
    if (!directories.app_config.empty() && window_state.file_name.find('/') == std::string::npos) {
        m_window_state_file = services::window_state_file(directories.app_config, window_state.file_name);
        m_window_state_writer = std::make_unique<services::WindowStateWriter>(
            runtime().blocking_executor(tessalune::runtime::BlockingClass::FileIo), m_window_state_file);
    }
    m_window_state_flags = window_state.aspects;
    m_token = std::make_shared<DesktopHandle::Token>();
    m_token->app = this;
    auto desktop = std::make_shared<DesktopHandle>(m_token);
    m_notifier = desktop->notifier();
    m_handle = std::move(desktop);
    m_dispatcher =
        std::make_unique<bridge::Dispatcher>(std::move(registry), *this, runtime::Runtime::global());
    m_base_directories = directories.resolved();
    m_executable = running_executable();
    // Unique on the session bus under the identifier: a later launch hands its command line
    // (arguments and working directory) to this copy.
    m_gtk_app = gtk_application_new(m_context.config->identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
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
    m_token->app = nullptr;
    m_preferences.reset();
    m_trays.clear();
    m_windows.clear();
    m_retired.clear();
    m_downloads.reset();
    m_single_instance.reset();
    if (m_web_context != nullptr) {
        g_object_unref(m_web_context);
    }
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
    m_window_state_writer->load([token = m_token, label = std::string(label), flags,
                                 done = std::move(done)](services::LoadedStates loaded) mutable {
        run_on_main([token, label, flags, loaded = std::move(loaded), done = std::move(done)]() mutable {
            auto* target = token->app != nullptr ? token->app->window(label) : nullptr;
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
    if (m_web_context != nullptr) {
        apply_proxy_setting(m_web_context, proxy);
    }
}

void Application::set_spelling_languages(const std::vector<std::string>& languages) {
    if (m_web_context != nullptr) {
        enable_spell_checking(m_web_context, languages);
    }
}

void Application::present_main_window() {
    if (auto* main = window(config::kMainWindowLabel)) {
        main->present();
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
            fatal_stop("Failed to setup app: " + result.error());
        }
    }
    // The first navigation starts only now, so every document-start script the setup hook
    // installed is in place for the front end's first document.
    for (auto& [label, window] : m_windows) {
        window->open();
    }
}

void Application::create_windows() {
    const auto& app_config = *m_context.config;
    // The engine's own default placed website data under the program's name.
    const char* program = g_get_prgname();
    m_web_context = new_web_context(WebsiteDataDirectories::for_application(
        app_config.identifier, program != nullptr ? std::string_view(program) : config::kPackageName));
    enable_spell_checking(m_web_context, settings::SettingsStore::instance().spelling_languages());
    grant_front_end_notifications(m_web_context, app_config.front_end);
    // Beside the website data's cache, out of every scope the page's file commands reach.
    m_downloads = std::make_unique<Downloads>(m_web_context, app_config.front_end, m_notifier,
                                              std::filesystem::path(g_get_user_cache_dir()) /
                                                  app_config.identifier / "downloads");
    const auto& scheme = m_context.config->isolation_scheme;
    webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), serve_isolation_scheme, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(m_web_context), scheme.c_str());
    for (const auto& config : m_context.config->windows) {
        m_windows.emplace(config.label, std::make_unique<Window>(*this, config, m_web_context));
    }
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
    run_on_main([token = m_token] {
        if (token->app != nullptr) {
            token->app->m_retired.clear();
        }
    });
}

void Application::handle_page_call(Window& window, std::string page_url, bridge::Call call) {
    if (call.name.starts_with("plugin:")) {
        const bridge::LocalOrigins origins{m_context.config->isolation_scheme, m_context.config->front_end};
        const bridge::CallOrigin origin{window.label(), window.label(), page_url};
        auto grant = bridge::check_permission(call.name, origin, origins, m_base_directories);
        if (!grant) {
            call.responder.reject(grant.error());
            return;
        }
        if (!call.app) {
            call.app = m_handle;
        }
        m_router.dispatch(std::move(call), std::move(grant->scope), runtime());
        return;
    }
    m_dispatcher->dispatch(std::move(call));
}

} // namespace tessalune::shell
