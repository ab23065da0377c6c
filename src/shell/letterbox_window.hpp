#pragma once

#include "hardening/letterbox.hpp"

#include <gtk/gtk.h>

namespace tessalune::shell {

// A GTK window as letterboxing sees it: its inner size in logical units times the scale
// factor, and resize requests in logical units.
class GtkLetterboxWindow : public hardening::LetterboxWindow {
public:
    explicit GtkLetterboxWindow(GtkWindow* window) : m_window(window) {}

    std::optional<hardening::Size> inner_physical_size() override;
    unsigned scale_factor() override;
    void set_logical_size(hardening::Size logical) override;

private:
    GtkWindow* m_window;
};

} // namespace tessalune::shell
