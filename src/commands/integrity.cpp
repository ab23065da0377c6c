#include "commands/commands.hpp"

namespace tessalune::commands {

// A Linux desktop has nothing to measure for these: the report declares the device sound, and
// the secure-screen switch keeps no state and changes no window property.
void bind_integrity_commands(bridge::CommandRegistry& registry) {
    using bridge::Args;
    using bridge::CallContext;
    registry.bind_sync("check_device_integrity", [](Args&, const CallContext&) {
        Json report = Json::object();
        report["platform"] = "linux";
        report["is_compromised"] = false;
        report["root_indicators"] = 0;
        report["bootloader_unlocked"] = false;
        report["issues"] = Json::array();
        return bridge::reply_json(report);
    });
    registry.bind_sync("set_secure_screen", [](Args&, const CallContext&) { return bridge::reply_null(); });
    registry.bind_sync("get_secure_screen",
                       [](Args&, const CallContext&) { return bridge::reply_bool(false); });
}

} // namespace tessalune::commands
