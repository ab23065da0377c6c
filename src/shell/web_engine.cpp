#include "shell/web_engine.hpp"

#include "bridge/isolation_scheme.hpp"
#include "config/build_config.hpp"
#include "config/profile.hpp"
#include "runtime/main_thread.hpp"
#include "shell/context_menu.hpp"
#include "shell/page_permissions.hpp"
#include "shell/scheme_request.hpp"
#include "shell/website_data.hpp"
#include "shell/window.hpp"
#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/random.hpp"
#include "support/startup_trace.hpp"
#include "support/xdg.hpp"

#include <filesystem>

namespace tessalune::shell {

namespace {

// A fresh script nonce: 16 bytes from the operating system's generator, in base64.
std::string random_nonce() {
    auto bytes = random_bytes<16>();
    if (!bytes) {
        runtime::fatal_stop("unable to draw random bytes for a script nonce");
    }
    GCharPtr text(g_base64_encode(bytes->data(), bytes->size()));
    return text.get();
}

} // namespace

WebEngine::WebEngine(const config::AppConfig& config, std::shared_ptr<services::Notifications> notifications,
                     MainWindow main_window)
    : m_config(config), m_main_window(std::move(main_window)) {
    // The engine's own default placed website data under the program's name. That was before
    // profiles: only the default profile takes it over.
    const char* program = g_get_prgname();
    const std::string_view old_owner = !config::profile().is_default() ? std::string_view()
                                       : program != nullptr            ? std::string_view(program)
                                                                       : config::kPackageName;
    m_context = new_web_context(WebsiteDataDirectories::for_application(config.identifier, old_owner));
    startup_trace::mark("web context made");
    // No spelling languages yet: loading a dictionary takes long, so the program sets them
    // through Application::set_spelling_languages when a field of the page first takes the focus.
    grant_front_end_notifications(m_context, config.front_end);
    // Beside the website data's cache, out of every scope the page's file commands reach.
    const auto cache_home = xdg::base_directory(xdg::BaseDir::Cache);
    m_downloads = std::make_unique<Downloads>(m_context, config.front_end, std::move(notifications),
                                              cache_home ? *cache_home / config.identifier / "downloads"
                                                         : std::filesystem::path());
    webkit_web_context_register_uri_scheme(m_context, config.isolation_scheme.c_str(), serve_isolation_scheme,
                                           this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(m_context),
                                                          config.isolation_scheme.c_str());
}

WebEngine::~WebEngine() {
    m_downloads.reset();
    g_object_unref(m_context);
}

void WebEngine::set_spelling_languages(const std::vector<std::string>& languages) {
    enable_spell_checking(m_context, languages);
}

void WebEngine::set_proxy(const settings::ProxySetting& proxy) {
    apply_proxy_setting(m_context, proxy);
}

// Serves the isolation page on the private scheme (see bridge::serve_isolation_request).
void WebEngine::serve_isolation_scheme(WebKitURISchemeRequest* request, gpointer self) {
    guard_callback("Serving the isolation page", [&] {
        const auto& engine = *static_cast<WebEngine*>(self);
        auto* main = engine.m_main_window();
        const auto& config = engine.m_config;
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

} // namespace tessalune::shell
