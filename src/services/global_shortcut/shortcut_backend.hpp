#pragma once

#include "services/global_shortcut/accelerator.hpp"

#include <expected>
#include <functional>
#include <string>

namespace tessalune::services::global_shortcut {

// Where shortcuts are grabbed: the X server, or the desktop portal on Wayland. A backend
// reports a press by the canonical text of the accelerator, on a thread of its own.
class ShortcutBackend {
public:
    using Pressed = std::function<void(const std::string& canonical)>;

    virtual ~ShortcutBackend() = default;
    virtual std::expected<void, std::string> bind(const Accelerator& accelerator) = 0;
    virtual void unbind(const Accelerator& accelerator) = 0;
};

// The rejection for a shortcut another application already holds.
std::string taken_text(const Accelerator& accelerator);

} // namespace tessalune::services::global_shortcut
