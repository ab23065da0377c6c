#pragma once

#include "services/global_shortcut/shortcut_backend.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tessalune::services::global_shortcut {

// Shortcuts through the desktop portal's GlobalShortcuts interface on the session bus, where
// the compositor, not the program, owns the keyboard. The portal binds a session's shortcuts
// as one set, so every change closes the session and binds the new set in a fresh one; the
// desktop may ask the user to confirm.
class PortalShortcuts final : public ShortcutBackend {
public:
    // Fails when the session bus has no portal with the GlobalShortcuts interface.
    static std::expected<std::unique_ptr<PortalShortcuts>, std::string>
    open(Pressed pressed, std::chrono::milliseconds answer_timeout = std::chrono::minutes(2));
    ~PortalShortcuts() override;

    std::expected<void, std::string> bind(const Accelerator& accelerator) override;
    void unbind(const Accelerator& accelerator) override;

    class State;

private:
    explicit PortalShortcuts(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services::global_shortcut
