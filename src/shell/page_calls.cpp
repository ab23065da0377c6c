/*
 * Splits page calls by name: those starting with "plugin:" must pass the permission check before
 * the service router gets them, along with the scope it granted; the rest go straight to the
 * dispatcher.
 */
#include "shell/page_calls.hpp"

#include "bridge/permissions.hpp"

namespace tessalune::shell {

// The configuration is kept by reference and must outlive this object. m_ui has to stay declared
// before m_dispatcher, which is constructed with it.
PageCalls::PageCalls(const config::AppConfig& config, std::shared_ptr<const bridge::CommandRegistry> registry,
                     std::shared_ptr<bridge::AppHandle> app, bridge::BaseDirectories directories)
    : m_config(config), m_app(std::move(app)), m_directories(std::move(directories)),
      m_dispatcher(std::move(registry), m_ui, runtime::Runtime::global()) {}

void PageCalls::route(std::string_view window_label, const std::string& location, bridge::Call call) {
    if (!call.name.starts_with("plugin:")) {
        m_dispatcher.dispatch(std::move(call));
        return;
    }
    const bridge::LocalOrigins origins{m_config.isolation_scheme, m_config.front_end};
    const bridge::CallOrigin origin{window_label, window_label, location};
    auto grant = bridge::check_permission(call.name, origin, origins, m_directories);
    if (!grant) {
        call.responder.reject(grant.error());
        return;
    }
    if (!call.app) {
        call.app = m_app;
    }
    m_router.dispatch(std::move(call), std::move(grant->scope), runtime::Runtime::global());
}

} // namespace tessalune::shell
