/*
 * Lists the platform services with their settings, building a new list on each call. The updater
 * and deep-link settings come from app_config(), and the others are written out here. As the first
 * use of app_config() fixes the profile's values for the whole run, the profile must be selected
 * before this is called.
 */
#include "config/platform_services.hpp"

#include "config/app_config.hpp"

namespace tessalune::config {

std::vector<PlatformService> platform_services() {
    const auto& config = app_config();
    Json window_state = Json::object();
    // Size, position, maximized, visible, decorations and fullscreen: all six aspects.
    window_state["state_flags"] = 63;
    window_state["denylist"] = Json::array();
    window_state["filename"] = ".window-state.json";
    Json updater = Json::object();
    updater["endpoints"] = config.updater.endpoints;
    updater["pubkey"] = config.updater.pubkey;
    Json deep_link = Json::object();
    deep_link["desktop"] = {{"schemes", config.deep_link_schemes}};
    Json log = Json::object();
    log["level"] = "info";
    log["targets"] = {"stdout", "log_dir"};
    log["max_file_size"] = 40000;
    log["rotation"] = "keep_one";
    log["timezone"] = "utc";

    // Services without settings still carry an empty object.
    return {
        {"single-instance", Json::object()},
        {"autostart", {{"args", Json::array({"--minimized"})}}},
        {"window-state", window_state},
        {"global-shortcut", Json::object()},
        {"dialog", Json::object()},
        {"fs", Json::object()},
        {"notification", Json::object()},
        {"shell", Json::object()},
        {"clipboard-manager", Json::object()},
        {"process", Json::object()},
        {"updater", updater},
        {"deep-link", deep_link},
        {"log", log},
    };
}

} // namespace tessalune::config
