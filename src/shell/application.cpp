#include "shell/application.hpp"

#include "assets/assets.hpp"
#include "bridge/permissions.hpp"
#include "config/build_config.hpp"
#include "config/content_policy.hpp"
#include "services/fs/fs_routes.hpp"
#include "shell/context_menu.hpp"
#include "shell/desktop_handle.hpp"
#include "shell/launcher_badge.hpp"
#include "shell/page_permissions.hpp"
#include "shell/website_data.hpp"
#include "support/callback_guard.hpp"
#include "support/executable.hpp"
#include "support/logging.hpp"
#include "support/random.hpp"
#include "support/url.hpp"

#include <cassert>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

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

void refuse_request(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// Serves the isolation page on the private scheme, at localhost only and only into the main
// window, with the committed front-end document's channel key, the page's origin and a fresh
// nonce filled in, and the content policy as a response header. Nothing else is served there.
void serve_isolation_scheme(WebKitURISchemeRequest* request, gpointer data) {
    guard_callback("Serving the isolation page", [&] {
        auto& app = *static_cast<Application*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
        const std::string host = uri != nullptr && g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
        if (uri != nullptr) {
            g_uri_unref(uri);
        }
        auto* main = app.window(config::kMainWindowLabel);
        // While the main frame itself is loading this scheme, the request is for the top
        // document, not for a frame of the front end.
        const bool for_top_document =
            main != nullptr && main->current_uri().starts_with(app.context().config->isolation_scheme + ":");
        if (path == nullptr || std::string_view(path) != "/index.html" || host != "localhost" ||
            main == nullptr || webkit_uri_scheme_request_get_web_view(request) != main->web_view() ||
            for_top_document || !main->channel_key()) {
            refuse_request(request);
            return;
        }
        const auto& key = *main->channel_key();
        GCharPtr key_base64(g_base64_encode(key.data(), key.size()));
        // The nonce needs no secrecy from the page, only freshness per document.
        const auto nonce = random_nonce();
        const auto main_origin = origin_of(app.context().config->front_end);
        auto html = assets::render_isolation_page(main_origin, key_base64.get(), nonce);

        auto* bytes = g_bytes_new(html.data(), html.size());
        auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(html.size())));
        webkit_uri_scheme_response_set_content_type(response.get(), "text/html; charset=utf-8");
        auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    config::isolation_page_policy(nonce).c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    });
}

gboolean invoke_once(gpointer data) {
    // A C callback: nothing may escape into GLib.
    try {
        (*static_cast<std::move_only_function<void()>*>(data))();
    } catch (const std::exception& error) {
        logging::warn(logging::Target::Desktop,
                      std::string("A task for the UI thread failed: ") + error.what());
    }
    return G_SOURCE_REMOVE;
}

void destroy_function(gpointer data) {
    delete static_cast<std::move_only_function<void()>*>(data);
}

const Json* service_settings(const std::vector<config::PlatformService>& services,
                             std::string_view identifier) {
    for (const auto& service : services) {
        if (service.identifier == identifier) {
            return &service.settings;
        }
    }
    return nullptr;
}

std::vector<std::string> deep_link_schemes(const std::vector<config::PlatformService>& services) {
    std::vector<std::string> schemes;
    if (const auto* settings = service_settings(services, "deep-link")) {
        const auto desktop = settings->find("desktop");
        if (desktop != settings->end() && desktop->is_object()) {
            const auto list = desktop->find("schemes");
            if (list != desktop->end() && list->is_array()) {
                for (const auto& scheme : *list) {
                    if (scheme.is_string()) {
                        schemes.push_back(scheme.get<std::string>());
                    }
                }
            }
        }
    }
    return schemes;
}

} // namespace

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

Builder& Builder::plugin(config::PlatformService service) {
    m_services.push_back(std::move(service));
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
    m_window_event = std::move(hook);
    return *this;
}

Builder& Builder::on_second_launch(SecondLaunchHook hook) {
    m_second_launch = std::move(hook);
    return *this;
}

Builder& Builder::invoke_handler(std::shared_ptr<const bridge::CommandRegistry> registry) {
    m_registry = std::move(registry);
    return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(Context context) {
    if (context.config == nullptr) {
        return std::unexpected(std::string("no configuration"));
    }
    if (!m_registry) {
        return std::unexpected(std::string("no command handler installed"));
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string("failed to initialize GTK: no display available"));
    }
    return std::unique_ptr<Application>(new Application(std::move(context), std::move(m_services),
                                                        std::move(m_setup), std::move(m_window_event),
                                                        std::move(m_second_launch), std::move(m_registry)));
}

Application::Application(Context context, std::vector<config::PlatformService> services, SetupHook setup,
                         WindowEventHook window_event, SecondLaunchHook second_launch,
                         std::shared_ptr<const bridge::CommandRegistry> registry)
    : m_context(std::move(context)), m_services(std::move(services)), m_setup(std::move(setup)),
      m_window_event(std::move(window_event)), m_second_launch(std::move(second_launch)),
      m_deep_links(std::make_shared<services::DeepLinkService>(deep_link_schemes(m_services))) {
    // The environment and the user-dirs file are read once, here; plugin calls use the result.
    const auto directories = bridge::BaseDirectories::from_environment();
    if (const auto* settings = service_settings(m_services, "window-state")) {
        const auto name = settings->value("filename", std::string(".window-state.json"));
        const auto& app_config = directories.app_config;
        if (!app_config.empty() && name.find('/') == std::string::npos) {
            m_window_state_file = services::window_state_file(app_config, name);
            m_window_state_writer = std::make_unique<services::WindowStateWriter>(
                runtime().blocking_executor(tessalune::runtime::BlockingClass::FileIo), m_window_state_file);
        }
        m_window_state_flags = settings->value("state_flags", std::uint32_t{services::kStateAll});
    }
    m_token = std::make_shared<DesktopHandle::Token>();
    m_token->app = this;
    auto desktop = std::make_shared<DesktopHandle>(m_token);
    m_notifier = desktop->notifier();
    m_handle = std::move(desktop);
    m_dispatcher =
        std::make_unique<bridge::Dispatcher>(std::move(registry), *this, runtime::Runtime::global());
    m_base_directories = services::resolve_base_directories(directories);
    m_executable = running_executable();
    // Unique on the session bus under the identifier: a later launch hands its command line
    // (arguments and working directory) to this copy.
    m_gtk_app = gtk_application_new(m_context.config->identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(m_gtk_app, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(m_gtk_app, "command-line", G_CALLBACK(on_command_line), this);
}

Application::~Application() {
    for (const auto source : m_signal_sources) {
        g_source_remove(source);
    }
    m_token->app = nullptr;
    m_trays.clear();
    m_windows.clear();
    m_retired.clear();
    m_downloads.reset();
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

void Application::run_on_main(std::move_only_function<void()> fn) {
    auto* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        fn();
        return;
    }
    // Always queued otherwise, even while no loop runs (before start, after quit): acquiring the
    // idle context from a worker would run GTK on that worker.
    auto* heap = new std::move_only_function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, invoke_once, heap, destroy_function);
    g_source_attach(source, context);
    g_source_unref(source);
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

bool Application::restore_window_state(std::string_view label, std::uint32_t flags) {
    auto* target = window(label);
    if (target == nullptr || m_window_state_file.empty()) {
        return false;
    }
    const auto loaded = services::load_window_states(m_window_state_file);
    const auto it = loaded.states.find(label);
    if (it == loaded.states.end()) {
        return false;
    }
    target->restore_state(it->second, flags);
    return true;
}

void Application::bring_forward() {
    if (auto* main = window(config::kMainWindowLabel)) {
        main->show();
        main->unminimize();
        main->focus();
    }
}

void Application::on_activate(GtkApplication*, gpointer self) {
    auto& app = *static_cast<Application*>(self);
    if (app.m_started) {
        // An activation from outside (the desktop's D-Bus activation) brings the window back.
        app.bring_forward();
        return;
    }
    app.start();
}

int Application::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    return guard_callback("A launch hand-over", 0, [&]() -> int {
        auto& app = *static_cast<Application*>(self);
        int argc = 0;
        char** argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv[i]);
        }
        g_strfreev(argv);
        if (!app.m_started) {
            app.m_deep_links->take_launch_arguments(arguments);
            app.start();
            return 0;
        }
        const char* cwd = g_application_command_line_get_cwd(command_line);
        if (app.m_second_launch) {
            app.m_second_launch(app, arguments, cwd != nullptr ? cwd : "");
        }
        if (auto payload = app.m_deep_links->take_new_arguments(arguments)) {
            app.trigger(services::kNewUrlEvent, *payload);
        }
        return 0;
    });
}

gboolean Application::on_terminate_signal(gpointer self) {
    // A session that ends (log-out, shutdown) asks with SIGTERM: leave the orderly way.
    static_cast<Application*>(self)->exit(0);
    return G_SOURCE_CONTINUE;
}

void Application::start() {
    m_started = true;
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
    enable_spell_checking(m_web_context);
    grant_front_end_notifications(m_web_context, app_config.front_end);
    m_downloads = std::make_unique<Downloads>(m_web_context, app_config.front_end, m_notifier);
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
