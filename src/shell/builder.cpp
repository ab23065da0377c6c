/*
 * Collects the hooks and the command registry through chained setters, then checks what an
 * application cannot do without and constructs it. Failures come back as text, with no application
 * made.
 */
#include "shell/application.hpp"

namespace tessalune::shell {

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

// The hooks and the registry are moved out only once every check has passed, so a failed call
// leaves them in place, while a second call after a success fails for want of a registry.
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
    // The constructor is private to this friend class, which rules out std::make_unique.
    return std::unique_ptr<Application>(new Application(std::move(context), std::move(m_setup),
                                                        std::move(m_window_event), std::move(m_second_launch),
                                                        std::move(m_registry)));
}

} // namespace tessalune::shell
