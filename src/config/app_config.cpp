#include "config/app_config.hpp"

#include "config/build_config.hpp"

#include <algorithm>
#include <cctype>

namespace tessalune::config {

std::string frontend_url() {
    if (kDevBuild) {
        return "http://localhost:3000/";
    }
    return std::string(kProductionFrontendUrl);
}

std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return {};
    }
    auto authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Userinfo is never part of an origin; a URL carrying it is not treated as local.
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return {};
    }
    std::string origin(url.substr(0, scheme_end + 3));
    origin += authority;
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return origin;
}

const AppConfig& app_config() {
    static const AppConfig config = [] {
        AppConfig c;
        c.product_name = std::string(kProductName);
        c.version = std::string(kVersion);
        c.identifier = std::string(kIdentifier);
        WindowConfig main;
        main.label = std::string(kMainWindowLabel);
        main.title = "Tessalune";
        main.url = frontend_url();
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
        c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
        return c;
    }();
    return config;
}

} // namespace tessalune::config
