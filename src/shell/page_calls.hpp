#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/base_directories.hpp"
#include "bridge/call.hpp"
#include "bridge/dispatcher.hpp"
#include "config/app_config.hpp"
#include "runtime/main_thread.hpp"
#include "runtime/runtime.hpp"
#include "services/service_router.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tessalune::shell {

// Where an admitted page call goes: a platform service's `plugin:` command through the
// permission set (its grant and its file scope for the calling window and document) to the route
// table, anything else to the program's own command table. UI thread.
class PageCalls {
public:
    PageCalls(const config::AppConfig& config, std::shared_ptr<const bridge::CommandRegistry> registry,
              std::shared_ptr<bridge::AppHandle> app, bridge::BaseDirectories directories);
    PageCalls(const PageCalls&) = delete;
    PageCalls& operator=(const PageCalls&) = delete;

    // A call from the window with this label, sent by the document at location.
    void route(std::string_view window_label, const std::string& location, bridge::Call call);

    // The platform services' routes. They are added before the main loop starts.
    services::ServiceRouter& services() { return m_router; }
    // The user's directories as the fs scopes see them: read at start, links resolved.
    const bridge::BaseDirectories& base_directories() const { return m_directories; }

private:
    const config::AppConfig& m_config;
    std::shared_ptr<bridge::AppHandle> m_app;
    bridge::BaseDirectories m_directories;
    bridge::MainThreadExecutor m_ui;
    bridge::Dispatcher m_dispatcher;
    services::ServiceRouter m_router;
};

} // namespace tessalune::shell
