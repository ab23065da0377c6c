/*
 * Collects what the environment, the settings and the display say about rendering, turns it into
 * one on-or-off choice for accelerated compositing, and keeps that for the life of the process.
 * The first rendering_choice() call runs decide(), which times probe() and the choosing together
 * and logs the result. Later calls return the stored choice, so a setting changed afterwards has
 * no effect on it until the next start.
 */
#include "shell/rendering.hpp"

#include "config/endpoints.hpp"
#include "settings/settings_store.hpp"
#include "support/logging.hpp"

#include <X11/Xlib.h>
#include <chrono>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <string_view>

namespace tessalune::shell {

namespace {

// Whether the X server offers any form of direct rendering; one round trip.
bool x11_direct_rendering(Display* display) {
    int count = 0;
    char** names = XListExtensions(display, &count);
    bool direct = false;
    // The first match ends the search. The views point into the list, so it is freed only after
    // the loop.
    for (int i = 0; i < count && !direct; ++i) {
        const std::string_view name(names[i]);
        direct = name == "DRI3" || name == "DRI2" || name == "NV-GLX";
    }
    if (names != nullptr) {
        XFreeExtensionList(names);
    }
    return direct;
}

hardening::RenderingFacts probe() {
    hardening::RenderingFacts facts;
    std::string value;
    if (config::read_unicode_env("TESSALUNE_COMPOSITING", value)) {
        facts.forced = value;
    }
    facts.turned_off_in_settings =
        settings::SettingsStore::instance().hardware_acceleration() == settings::HardwareAcceleration::Off;
    facts.webkit_disabled = config::read_unicode_env("WEBKIT_DISABLE_COMPOSITING_MODE", value);
    if (config::read_unicode_env("LIBGL_ALWAYS_SOFTWARE", value)) {
        // Text that parse_switch() cannot read counts as not requested.
        facts.software_requested = hardening::parse_switch(value).value_or(false);
    }
    facts.render_node_drivers = hardening::render_node_drivers();
    auto* display = gdk_display_get_default();
    // The Xlib display may only be taken from an X11 display; otherwise the fact keeps its
    // default.
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
        facts.x11_direct_rendering = x11_direct_rendering(gdk_x11_display_get_xdisplay(display));
    }
    return facts;
}

hardening::RenderingChoice decide() {
    const auto start = std::chrono::steady_clock::now();
    const auto facts = probe();
    auto choice = hardening::choose_rendering(facts);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    // This tests whether the text parsed, not what it parsed to: "off" gives a false value but no
    // warning.
    if (!facts.forced.empty() && !hardening::parse_switch(facts.forced)) {
        logging::warn(logging::Target::PlatformHardening,
                      fmt::format("TESSALUNE_COMPOSITING={} is neither on nor off; ignored", facts.forced));
    }
    logging::info(logging::Target::PlatformHardening,
                  fmt::format("Rendering: accelerated compositing {} ({})", choice.accelerated ? "on" : "off",
                              choice.reason));
    logging::debug(logging::Target::PlatformHardening,
                   fmt::format("Rendering checked in {:.2f} ms", took.count()));
    return choice;
}

} // namespace

const hardening::RenderingChoice& rendering_choice() {
    static const hardening::RenderingChoice choice = decide();
    return choice;
}

} // namespace tessalune::shell
