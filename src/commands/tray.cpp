#include "commands/tray.hpp"

#include "commands/commands.hpp"

namespace tessalune::commands {

std::atomic<bool> MINIMIZE_TO_TRAY{true};

void bind_tray_commands(bridge::CommandRegistry& registry) {
    registry.bind_sync("set_minimize_to_tray", [](bridge::Args& args, const bridge::CallContext&) {
        MINIMIZE_TO_TRAY.store(args.boolean("enabled"));
        return bridge::reply_null();
    });
}

} // namespace tessalune::commands
