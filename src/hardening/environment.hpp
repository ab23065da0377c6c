#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tessalune::hardening {

// Where the environment checks look. The defaults read the real process environment and the
// real file system; tests substitute their own.
struct EnvironmentProbe {
    // True when the variable is set and its value is valid Unicode, whatever the value.
    std::function<bool(const char*)> variable_present;
    // The Flatpak marker file; present when its metadata can be read, following links.
    std::filesystem::path flatpak_info = "/.flatpak-info";

    static EnvironmentProbe system();

    bool flatpak_present() const;
};

// First group: platform, display server and sandbox lines.
void log_platform_info(const EnvironmentProbe& probe);

// Second group, up to the colour scheme: compositing and sandbox lines, read afresh.
void log_sandbox_checks(const EnvironmentProbe& probe);

} // namespace tessalune::hardening
