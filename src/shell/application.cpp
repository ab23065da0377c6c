#include "shell/application.hpp"

#include "bridge/permissions.hpp"
#include "config/content_policy.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_handle.hpp"

#include <cstdio>
#include <cstdlib>
#include <libsoup/soup.h>

namespace tessalune::shell {

namespace {

// A fresh script nonce: 16 bytes from the operating system's generator, in base64.
std::string random_nonce() {
    auto bytes = bridge::random_isolation_key();
    if (!bytes) {
        fatal_stop("unable to draw random bytes for a script nonce");
    }
    GCharPtr text(g_base64_encode(bytes->data(), 16));
    return text.get();
}

// Serves the isolation page on the private scheme, with the per-start key, the page's origin
// and a fresh nonce filled in, and the content policy as a response header. Nothing else is
// served there.
void serve_isolation_scheme(WebKitURISchemeRequest* request, gpointer data) {
    const auto& app = *static_cast<Application*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (path == nullptr || std::string_view(path) != "/index.html") {
        GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto& key = app.context().isolation_key;
    GCharPtr key_base64(g_base64_encode(key.data(), key.size()));
    // The nonce needs no secrecy from the page, only freshness per document.
    const auto nonce = random_nonce();
    const auto main_origin = config::origin_of(config::frontend_url());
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
}

gboolean invoke_once(gpointer data) {
    (*static_cast<std::move_only_function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_function(gpointer data) {
    delete static_cast<std::move_only_function<void()>*>(data);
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
                                                        std::move(m_registry)));
}

Application::Application(Context context, std::vector<config::PlatformService> services, SetupHook setup,
                         WindowEventHook window_event,
                         std::shared_ptr<const bridge::CommandRegistry> registry)
    : m_context(std::move(context)), m_services(std::move(services)), m_setup(std::move(setup)),
      m_window_event(std::move(window_event)) {
    m_token = std::make_shared<DesktopHandle::Token>();
    m_token->app = this;
    m_handle = std::make_shared<DesktopHandle>(m_token);
    m_dispatcher =
        std::make_unique<bridge::Dispatcher>(std::move(registry), *this, runtime::Runtime::global());
    m_gtk_app = gtk_application_new(m_context.config->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(m_gtk_app, "activate", G_CALLBACK(on_activate), this);
}

Application::~Application() {
    m_token->app = nullptr;
    m_windows.clear();
    m_retired.clear();
    if (m_web_context != nullptr) {
        g_object_unref(m_web_context);
    }
    g_object_unref(m_gtk_app);
}

int Application::run(int argc, char** argv) {
    const int status = g_application_run(G_APPLICATION(m_gtk_app), argc, argv);
    return status != 0 ? status : m_exit_status;
}

void Application::run_on_main(std::move_only_function<void()> fn) {
    auto* heap = new std::move_only_function<void()>(std::move(fn));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, invoke_once, heap, destroy_function);
}

Window* Application::window(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

void Application::emit(std::string_view event, const Json& payload) {
    for (auto& [label, window] : m_windows) {
        window->emit(event, payload);
    }
}

void Application::exit(int status) {
    m_exit_status = status;
    g_application_quit(G_APPLICATION(m_gtk_app));
}

void Application::on_activate(GtkApplication*, gpointer self) {
    auto& app = *static_cast<Application*>(self);
    if (app.m_started) {
        // A later activation (a second launch reaching this instance) brings the window back.
        if (auto* main = app.window(config::kMainWindowLabel)) {
            main->show();
            main->unminimize();
            main->focus();
        }
        return;
    }
    app.m_started = true;
    app.create_windows();
    if (app.m_setup) {
        if (auto result = app.m_setup(app); !result) {
            fatal_stop("Failed to setup app: " + result.error());
        }
    }
    // The first navigation starts only now, so every document-start script the setup hook
    // installed is in place for the front end's first document.
    for (auto& [label, window] : app.m_windows) {
        window->open();
    }
}

void Application::create_windows() {
    m_web_context = webkit_web_context_new();
    const auto& scheme = m_context.config->isolation_scheme;
    webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), serve_isolation_scheme, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(m_web_context), scheme.c_str());
    for (const auto& config : m_context.config->windows) {
        m_windows.emplace(config.label, std::make_unique<Window>(*this, config, m_web_context));
    }
}

bool Application::on_close_requested(Window& window) {
    WindowEvent event{WindowEventKind::CloseRequested};
    if (m_window_event) {
        m_window_event(*this, window, event);
    }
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
        const bridge::LocalOrigins origins{m_context.config->isolation_scheme, config::frontend_url()};
        const bridge::CallOrigin origin{window.label(), window.label(), page_url};
        auto grant =
            bridge::check_permission(call.name, origin, origins, bridge::BaseDirectories::from_environment());
        if (!grant) {
            call.responder.reject(grant.error());
            return;
        }
        // The platform services' own command modules answer here once they exist.
        call.responder.reject(call.name + " is not available in this build");
        return;
    }
    m_dispatcher->dispatch(std::move(call));
}

} // namespace tessalune::shell
