#pragma once

#include "bridge/dispatcher.hpp"
#include "bridge/file_dialog.hpp"
#include "bridge/user_files.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tessalune::keyring {
class KeyringStore;
}

namespace tessalune::settings {
class SettingsStore;
}

namespace tessalune::commands {

// Opens the system keyring; called for each keyring command, off the UI thread.
using KeyringStoreFactory = std::function<std::shared_ptr<keyring::KeyringStore>()>;

// The platform pieces that some commands reach the desktop through. A build or a test that
// leaves one empty gets its rows answering that they are not available in this build.
struct CommandServices {
    KeyringStoreFactory keyring_store;
    // The desktop's file dialog for pick_file; used on the UI thread only.
    std::shared_ptr<bridge::FileDialog> file_dialog;
    // What the user chose in dialogs and the read scope, for read_dropped_file; none: only files
    // picked through pick_file may be read.
    std::shared_ptr<bridge::UserFiles> user_files;
    // The user's settings, which outlive the registry: set_minimize_to_tray keeps its value there
    // (close to tray). None: the value holds for this run only.
    settings::SettingsStore* settings = nullptr;
};

// Each group binds its table rows.
void bind_endpoint_commands(bridge::CommandRegistry& registry);
void bind_secure_enclave_commands(bridge::CommandRegistry& registry);
void bind_integrity_commands(bridge::CommandRegistry& registry);
void bind_whip_commands(bridge::CommandRegistry& registry);
void bind_file_commands(bridge::CommandRegistry& registry, std::shared_ptr<const bridge::UserFiles> files);
void bind_pick_file(bridge::CommandRegistry& registry, std::shared_ptr<bridge::FileDialog> dialog,
                    std::shared_ptr<bridge::UserFiles> files);
void bind_tray_commands(bridge::CommandRegistry& registry, settings::SettingsStore* settings);
void bind_health_commands(bridge::CommandRegistry& registry);
// Binds the bg_service_* rows to the process-wide background service.
void bind_background_sync_commands(bridge::CommandRegistry& registry);
void bind_keyring_commands(bridge::CommandRegistry& registry, KeyringStoreFactory open_store);
// Lets the keyring calls already made finish, for at most limit, and joins the keyring's thread.
// False when a call was still waiting (on a hung Secret Service, an unanswered unlock prompt):
// the thread is then left to end with the process. Keyring calls made afterwards are dropped,
// which rejects them.
bool finish_keyring_calls(std::chrono::milliseconds limit);

// Binds every row that has no body in this build to a rejection saying so.
void bind_unavailable_commands(bridge::CommandRegistry& registry);

// The complete command set of the program.
std::shared_ptr<const bridge::CommandRegistry> make_registry(CommandServices services = {});

} // namespace tessalune::commands
