#include "commands/commands.hpp"

namespace tessalune::commands {

namespace {

constexpr std::string_view kNoHardwareKeyStore = "Hardware-backed key storage not available on this platform";

} // namespace

// This platform has no hardware-backed key store: the commands decode their arguments like
// everywhere else and then give fixed answers without looking at them.
void bind_secure_enclave_commands(bridge::CommandRegistry& registry) {
    using bridge::Args;
    using bridge::CallContext;
    registry.bind_sync("se_is_available",
                       [](Args&, const CallContext&) { return bridge::reply_bool(false); });
    registry.bind_sync("se_wrap_seed", [](Args&, const CallContext&) {
        return bridge::reply_error(std::string(kNoHardwareKeyStore));
    });
    registry.bind_sync("se_unwrap_seed", [](Args&, const CallContext&) {
        return bridge::reply_error(std::string(kNoHardwareKeyStore));
    });
    // The chain is one text holding a JSON array, so the page receives the string "[]".
    registry.bind_sync("se_get_attestation_chain",
                       [](Args&, const CallContext&) { return bridge::reply_text("[]"); });
    registry.bind_sync("se_get_security_level",
                       [](Args&, const CallContext&) { return bridge::reply_json(Json(-1)); });
}

} // namespace tessalune::commands
