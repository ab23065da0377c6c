#pragma once

#include "services/global_shortcut/shortcut_backend.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tessalune::services::global_shortcut {

// Passive key grabs on the root window over a connection of our own to the X server, with an
// event thread that reports presses. Each shortcut is grabbed with and without NumLock and
// CapsLock, which X counts as modifiers. The connection is XCB's, so a grab held by another
// client comes back as that request's own error, without a process-wide error handler that
// the toolkit's X connection also relies on.
class X11Grabber final : public ShortcutBackend {
public:
    // Connects to $DISPLAY.
    static std::expected<std::unique_ptr<X11Grabber>, std::string> open(Pressed pressed);
    ~X11Grabber() override;

    void bind(const Accelerator& accelerator, Done done) override;
    void unbind(const Accelerator& accelerator) override;

    class State;

private:
    explicit X11Grabber(std::shared_ptr<State> state);
    std::shared_ptr<State> m_state;
};

} // namespace tessalune::services::global_shortcut
