/*
 * Writes log lines about the display server, the sandbox and disabled compositing, reading the
 * facts through a probe that can be replaced. Both logging functions query the probe themselves
 * and keep no result, so they can be called independently.
 */
#include "hardening/environment.hpp"

#include "config/endpoints.hpp"
#include "support/logging.hpp"

#include <sys/stat.h>

namespace tessalune::hardening {

namespace {

using logging::Target;

void info(std::string_view message) {
    logging::info(Target::PlatformHardening, message);
}

void warn(std::string_view message) {
    logging::warn(Target::PlatformHardening, message);
}

} // namespace

// Sets only the variable lookup, which has no default and must be filled before a probe is used:
// calling an empty std::function throws. The marker path keeps its default.
EnvironmentProbe EnvironmentProbe::system() {
    EnvironmentProbe probe;
    probe.variable_present = [](const char* name) {
        std::string value;
        return config::read_unicode_env(name, value);
    };
    return probe;
}

// Any stat failure, not just a missing file, counts as absent.
bool EnvironmentProbe::flatpak_present() const {
    struct stat info {};
    return ::stat(flatpak_info.c_str(), &info) == 0;
}

void log_platform_info(const EnvironmentProbe& probe) {
    info("Platform: Linux");
    // Wayland is tested first because a Wayland session with Xwayland usually sets DISPLAY as
    // well.
    if (probe.variable_present("WAYLAND_DISPLAY")) {
        info("Display server: Wayland (good \u2014 input isolation supported)");
    } else if (probe.variable_present("DISPLAY")) {
        warn("Display server: X11 \u2014 WARNING: X11 has no input isolation. Any application can keylog. "
             "Consider "
             "switching to Wayland.");
    } else {
        info("Display server: headless / unknown");
    }
    if (probe.flatpak_present()) {
        info("Sandbox: Flatpak detected");
    }
    if (probe.variable_present("SNAP")) {
        info("Sandbox: Snap detected");
    }
}

void log_sandbox_checks(const EnvironmentProbe& probe) {
    if (probe.variable_present("WEBKIT_DISABLE_COMPOSITING_MODE")) {
        warn("GPU compositing disabled \u2014 performance may be degraded");
    }
    if (probe.flatpak_present()) {
        info("Running inside Flatpak sandbox \u2014 portal permissions apply");
    }
    if (probe.variable_present("SNAP")) {
        info("Running inside Snap sandbox");
    }
}

} // namespace tessalune::hardening
