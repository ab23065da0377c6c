#pragma once

#include <optional>

namespace tessalune::hardening {

inline constexpr unsigned kLetterboxWidthStep = 100;
inline constexpr unsigned kLetterboxHeightStep = 50;

struct Size {
    unsigned width = 0;
    unsigned height = 0;
    bool operator==(const Size&) const = default;
};

// The inner size rounded down to the letterbox grid; nullopt when it is on the grid already.
std::optional<Size> snapped_size(Size physical);

// The window as letterboxing sees it.
class LetterboxWindow {
public:
    virtual ~LetterboxWindow() = default;
    // The inner size in physical pixels; nullopt when it cannot be read.
    virtual std::optional<Size> inner_physical_size() = 0;
    virtual unsigned scale_factor() = 0;
    // Requests an inner size in logical units; failures are the window's own business.
    virtual void set_logical_size(Size logical) = 0;
};

// Snaps the window's inner size down to the grid, in physical pixels, and logs the change.
void letterbox(LetterboxWindow& window);

} // namespace tessalune::hardening
