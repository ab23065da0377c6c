#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::hardening {

// What the start-up knows about the graphics stack before the first web view exists. WebKit's
// accelerated compositing pays off on a GPU; on software GL (llvmpipe, softpipe, no GL at all,
// a virtual X server) it costs most of the first paint and a large share of the memory, so the
// shell turns it off there.
struct RenderingFacts {
    // TESSALUNE_COMPOSITING as given ("on"/"off" and their usual spellings); empty when unset.
    std::string forced;
    // The user turned hardware acceleration off in the settings (read once, at start).
    bool turned_off_in_settings = false;
    // WEBKIT_DISABLE_COMPOSITING_MODE is present: WebKit composites nothing whatever we ask.
    bool webkit_disabled = false;
    // LIBGL_ALWAYS_SOFTWARE asks Mesa for its software rasteriser.
    bool software_requested = false;
    // Kernel drivers behind the DRM render nodes (/dev/dri/renderD*) this process may open.
    std::vector<std::string> render_node_drivers;
    // On X11: whether the server offers direct rendering (DRI3, DRI2 or the vendor GLX
    // extension). Virtual servers (Xvfb, Xvnc, remote desktops) offer none. nullopt elsewhere.
    std::optional<bool> x11_direct_rendering;
};

struct RenderingChoice {
    bool accelerated = true;
    // Why, in words for the log line.
    std::string reason;
};

RenderingChoice choose_rendering(const RenderingFacts& facts);

// The kernel drivers of the render nodes under dev_dri that this process can open for
// reading and writing, read from sysfs (no GPU library is loaded to find out).
std::vector<std::string> render_node_drivers(const std::filesystem::path& dev_dri = "/dev/dri",
                                             const std::filesystem::path& sys_drm = "/sys/class/drm");

// Whether an environment value reads as true or false the way Mesa and most tools read
// them; nullopt for anything else.
std::optional<bool> parse_switch(std::string_view value);

} // namespace tessalune::hardening
