#pragma once

#include "bridge/dispatcher.hpp"

#include <memory>

namespace tessalune::commands {

// Each group binds its table rows.
void bind_endpoint_commands(bridge::CommandRegistry& registry);
void bind_secure_enclave_commands(bridge::CommandRegistry& registry);
void bind_integrity_commands(bridge::CommandRegistry& registry);
void bind_whip_commands(bridge::CommandRegistry& registry);
void bind_file_commands(bridge::CommandRegistry& registry);
void bind_tray_commands(bridge::CommandRegistry& registry);

// Binds every row that has no body in this build to a rejection saying so.
void bind_unavailable_commands(bridge::CommandRegistry& registry);

std::string unavailable_text(std::string_view name);

// The complete command set of the program.
std::shared_ptr<const bridge::CommandRegistry> make_registry();

} // namespace tessalune::commands
