#include "config/app_config.hpp"

#include "config/build_config.hpp"
#include "config/command_line.hpp"
#include "config/profile.hpp"

#include <algorithm>
#include <iterator>

namespace tessalune::config {

namespace {

// The local development server in a development build, the production origin otherwise.
std::string front_end_location() {
    if (kDevBuild) {
        return "http://localhost:3000/";
    }
    return std::string(kProductionFrontendUrl);
}

} // namespace

const AppConfig& app_config() {
    static const AppConfig config = [] {
        AppConfig c;
        c.product_name = std::string(kProductName);
        c.version = std::string(kVersion);
        // Built on first use, after the entry point has selected the profile.
        const auto& running = profile();
        c.identifier = running.identifier();
        c.application_id = running.application_id();
        c.front_end = front_end_location();
        WindowConfig main;
        main.label = std::string(kMainWindowLabel);
        // The window says which profile it belongs to.
        main.title = running.display_name();
        main.url = c.front_end;
        main.width = 1280;
        main.height = 800;
        main.min_width = 800;
        main.min_height = 600;
        c.windows.push_back(main);
        c.isolation_scheme = std::string(kIsolationScheme);
        c.isolation_key_uuid = std::string(kIsolationKeyUuid);
        // A development build asks the development backend, so that updates can be tried end to
        // end against a local server; the signature check is the same in both builds.
        const std::string update_server =
            kDevBuild ? std::string(kDevBackendUrl) : "https://updates." + std::string(kProductionHost);
        c.updater.endpoints = {update_server + "/updates/{{target}}/{{current_version}}"};
        c.updater.pubkey = std::string(kUpdaterPubkey);
        c.deep_link_schemes = {"tessalune"};
        c.autostart_arguments = {std::string(kMinimizedOption)};
        // A profile's login start starts that profile.
        std::ranges::copy(running.arguments(), std::back_inserter(c.autostart_arguments));
        c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
        return c;
    }();
    return config;
}

} // namespace tessalune::config
