#pragma once

#include "services/global_shortcut/accelerator.hpp"

#include <expected>
#include <functional>
#include <string>

namespace tessalune::services::global_shortcut {

// Where shortcuts are grabbed: the X server, or the desktop portal on Wayland. A backend
// reports a press by the canonical text of the accelerator, on a thread of its own (X11) or on
// the UI thread (the portal).
class ShortcutBackend {
public:
    using Pressed = std::function<void(const std::string& canonical)>;
    using Done = std::move_only_function<void(std::expected<void, std::string>)>;

    virtual ~ShortcutBackend() = default;
    // Grabs the shortcut; done hears the outcome once, on any thread, possibly before bind
    // returns. A backend that ends first drops done unrun or answers it with a failure.
    virtual void bind(const Accelerator& accelerator, Done done) = 0;
    // Stops reporting the shortcut. Never waits for anything.
    virtual void unbind(const Accelerator& accelerator) = 0;
};

// The rejection for a shortcut another application already holds.
std::string taken_text(const Accelerator& accelerator);

} // namespace tessalune::services::global_shortcut
