#pragma once

#include "config/app_config.hpp"
#include "services/notification/notifications.hpp"
#include "settings/settings_store.hpp"
#include "shell/downloads.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

class Window;

// The web engine as the application's windows share it: one web context with the user's
// website data, spelling, proxy and front-end notification grant, the downloads it makes, and
// the private scheme that serves the isolation page to the main window's front end. UI thread.
class WebEngine {
public:
    // The main window as it is now (it may be gone), asked for each isolation page request.
    using MainWindow = std::function<Window*()>;

    WebEngine(const config::AppConfig& config, std::shared_ptr<services::Notifications> notifications,
              MainWindow main_window);
    ~WebEngine();
    WebEngine(const WebEngine&) = delete;
    WebEngine& operator=(const WebEngine&) = delete;

    WebKitWebContext* context() const { return m_context; }

    // Applies the spelling languages to every web view at once; empty: the locale's.
    void set_spelling_languages(const std::vector<std::string>& languages);
    // The page's traffic follows this proxy setting from its next request on.
    void set_proxy(const settings::ProxySetting& proxy);

private:
    static void serve_isolation_scheme(WebKitURISchemeRequest* request, gpointer self);

    const config::AppConfig& m_config;
    MainWindow m_main_window;
    WebKitWebContext* m_context = nullptr;
    std::unique_ptr<Downloads> m_downloads;
};

} // namespace tessalune::shell
