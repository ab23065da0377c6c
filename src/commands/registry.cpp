/*
 * Assembles the commands the page can call: each group binds its own names, and the names left
 * over get a rejection as their body. Groups that need a desktop service are bound only when it
 * was supplied.
 */
#include "commands/commands.hpp"

namespace tessalune::commands {

void bind_unavailable_commands(bridge::CommandRegistry& registry) {
    for (auto name : registry.unbound()) {
        // Every name from unbound() must be known to find_command, as the result is dereferenced
        // directly.
        const auto& spec = *bridge::find_command(name);
        auto text = bridge::unavailable_text(name);
        if (spec.kind == bridge::CommandKind::Sync) {
            registry.bind_sync(name, [text](bridge::Args&, const bridge::CallContext&) {
                return bridge::reply_error(text);
            });
        } else {
            registry.bind_async(name,
                                [text](bridge::Args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                                    co_return bridge::reply_error(text);
                                });
        }
    }
}

std::shared_ptr<const bridge::CommandRegistry> make_registry(CommandServices services) {
    auto registry = std::make_shared<bridge::CommandRegistry>();
    // Made before the groups are bound, so that the reader and the dialog share one object and a
    // file just picked can be read.
    if (!services.user_files) {
        services.user_files = std::make_shared<bridge::UserFiles>();
    }
    bind_endpoint_commands(*registry);
    bind_secure_enclave_commands(*registry);
    bind_integrity_commands(*registry);
    bind_whip_commands(*registry);
    bind_file_commands(*registry, services.user_files);
    bind_tray_commands(*registry, services.settings);
    bind_health_commands(*registry);
    bind_background_sync_commands(*registry);
    if (services.file_dialog) {
        bind_pick_file(*registry, std::move(services.file_dialog), services.user_files);
    }
    if (services.keyring_store) {
        bind_keyring_commands(*registry, std::move(services.keyring_store));
    }
    // Has to come last: it claims every name still unbound, such as pick_file when no dialog was
    // given.
    bind_unavailable_commands(*registry);
    return registry;
}

} // namespace tessalune::commands
