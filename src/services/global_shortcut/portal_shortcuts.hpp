#pragma once

#include "services/global_shortcut/shortcut_backend.hpp"

#include <chrono>
#include <glib.h>
#include <memory>

namespace tessalune::services::global_shortcut {

// Shortcuts through the desktop portal's GlobalShortcuts interface on the session bus, where
// the compositor, not the program, owns the keyboard.
//
// Every portal call is an asynchronous GDBus call made on the UI thread (the thread that runs
// ui_context), whose replies, Responses and Activated signals arrive there too; nothing waits
// for the portal. One session is opened on the first binding and kept for the program's life.
// Each new shortcut is bound on its own with BindShortcuts, which adds to what the session has
// bound, so registering one never disturbs the others (the desktop may ask the user to confirm
// the new one).
class PortalShortcuts final : public ShortcutBackend {
public:
    // ui_context: the UI thread's main context (the default one in the program). answer_timeout:
    // how long a request may wait for the portal's answer, which includes the user's.
    PortalShortcuts(Pressed pressed, GMainContext* ui_context,
                    std::chrono::milliseconds answer_timeout = std::chrono::minutes(2));
    // Closes the session without waiting for the portal: on the UI thread when it can run
    // there, else at once on this thread when no loop runs the UI context (after the main loop
    // has ended). Bindings still waiting for an answer are answered as failed.
    ~PortalShortcuts() override;

    void bind(const Accelerator& accelerator, Done done) override;
    void unbind(const Accelerator& accelerator) override;

    class State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services::global_shortcut
