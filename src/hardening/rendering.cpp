/*
 * Decides whether web content is composited on the GPU, and says why. render_node_drivers gathers
 * the driver names that the caller places in RenderingFacts, and choose_rendering turns those
 * facts into a choice without touching the system itself.
 */
#include "hardening/rendering.hpp"

#include "support/text.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <unistd.h>

namespace tessalune::hardening {

namespace {

// Render nodes whose driver has no 3D engine: Mesa renders on the CPU behind them.
constexpr std::array kSoftwareDrivers{std::string_view("vgem"), std::string_view("vkms")};

bool is_software_driver(std::string_view driver) {
    return std::ranges::find(kSoftwareDrivers, driver) != kSoftwareDrivers.end();
}

} // namespace

// Case is ignored, so "On" reads as true. An empty text or "2" gives nullopt, which callers must
// keep apart from false.
std::optional<bool> parse_switch(std::string_view value) {
    const auto lower = ascii_lower(value);
    if (lower == "1" || lower == "on" || lower == "true" || lower == "yes" || lower == "y") {
        return true;
    }
    if (lower == "0" || lower == "off" || lower == "false" || lower == "no" || lower == "n") {
        return false;
    }
    return std::nullopt;
}

// The first rule that applies wins, so the order is the precedence: a readable override beats even
// the user's setting. An unreadable one, such as "maybe", is passed over as if unset.
RenderingChoice choose_rendering(const RenderingFacts& facts) {
    if (!facts.forced.empty()) {
        if (const auto forced = parse_switch(facts.forced)) {
            return {*forced, fmt::format("TESSALUNE_COMPOSITING={}", facts.forced)};
        }
    }
    if (facts.turned_off_in_settings) {
        return {false, "hardware acceleration is off in the settings"};
    }
    if (facts.webkit_disabled) {
        return {false, "WEBKIT_DISABLE_COMPOSITING_MODE is set"};
    }
    if (facts.software_requested) {
        return {false, "software GL requested by LIBGL_ALWAYS_SOFTWARE"};
    }
    // Only a definite false matches; nullopt, meaning not on X11, goes on to the drivers.
    if (facts.x11_direct_rendering == false) {
        return {false, "software GL: the X server offers no direct rendering"};
    }
    // One hardware driver is enough: {"i915", "vgem"} gives acceleration with i915, while {"vgem",
    // "vkms"} gives none and names vgem.
    const auto gpu = std::ranges::find_if_not(facts.render_node_drivers, is_software_driver);
    if (gpu == facts.render_node_drivers.end()) {
        return {false, facts.render_node_drivers.empty() ? std::string("software GL: no GPU render node")
                                                         : fmt::format("software GL: render node driver {}",
                                                                       facts.render_node_drivers.front())};
    }
    return {true, fmt::format("GPU render node driver {}", *gpu)};
}

std::vector<std::string> render_node_drivers(const std::filesystem::path& dev_dri,
                                             const std::filesystem::path& sys_drm) {
    std::vector<std::string> drivers;
    std::error_code error;
    // With the error code, a missing directory yields an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(dev_dri, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("renderD") || ::access(entry.path().c_str(), R_OK | W_OK) != 0) {
            continue;
        }
        std::error_code link_error;
        const auto driver = std::filesystem::read_symlink(sys_drm / name / "device" / "driver", link_error);
        // A link ending in "drivers/i915" gives "i915". "unknown" is not in the software list, so
        // such a node counts as a GPU.
        drivers.push_back(link_error ? std::string("unknown") : driver.filename().string());
    }
    // Directory order is unspecified; sorting keeps the driver named in the reason stable.
    std::ranges::sort(drivers);
    return drivers;
}

} // namespace tessalune::hardening
