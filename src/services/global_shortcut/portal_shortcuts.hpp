#pragma once

#include "services/global_shortcut/shortcut_backend.hpp"

#include <chrono>
#include <memory>

namespace tessalune::services::global_shortcut {

// Shortcuts through the desktop portal's GlobalShortcuts interface on the session bus, where
// the compositor, not the program, owns the keyboard.
//
// Every portal call is an asynchronous GDBus call made on the UI thread, whose replies, Responses and
// Activated signals arrive there too; nothing waits for the portal. One session is opened on the first
// binding and kept for the program's life. Each new shortcut is bound on its own with BindShortcuts, which
// adds to what the session has bound, so registering one never disturbs the others (the desktop may ask the
// user to confirm the new one).
class PortalShortcuts final : public ShortcutBackend {
public:
    // answer_timeout: how long a request may wait for the portal's answer, which includes the
    // user's.
    explicit PortalShortcuts(Pressed pressed,
                             std::chrono::milliseconds answer_timeout = std::chrono::minutes(2));
    // Closes the session on the UI thread without waiting for the portal. Bindings still
    // waiting for an answer are answered as failed.
    ~PortalShortcuts() override;

    void bind(const Accelerator& accelerator, Done done) override;
    void unbind(const Accelerator& accelerator) override;

    class State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services::global_shortcut
