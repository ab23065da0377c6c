/*
 * Picks the backend and WebSocket addresses from the environment, with a fallback for each caller.
 * The page and command functions read the same two variables, so setting one redirects both sides;
 * they differ only when it is unset or not valid UTF-8.
 */
#include "config/endpoints.hpp"

#include "config/build_config.hpp"
#include "support/utf8.hpp"

#include <cstdint>
#include <cstdlib>

namespace tessalune::config {

namespace {

std::string resolve(const char* variable, std::string_view fallback) {
    std::string value;
    if (read_unicode_env(variable, value)) {
        return value;
    }
    return std::string(fallback);
}

} // namespace

// Leaves out untouched when it returns false, so callers must test the result.
bool read_unicode_env(const char* name, std::string& out) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    std::string_view text(value);
    if (!is_valid_utf8(text)) {
        return false;
    }
    out.assign(text);
    return true;
}

std::string page_backend_url() {
    return resolve("TESSALUNE_BACKEND_URL", kProductionBackendOrigin);
}

std::string page_ws_url() {
    return resolve("TESSALUNE_WS_URL", kProductionWsUrl);
}

std::string command_backend_url() {
    return resolve("TESSALUNE_BACKEND_URL", kDevBackendUrl);
}

std::string command_ws_url() {
    return resolve("TESSALUNE_WS_URL", kDevWsUrl);
}

} // namespace tessalune::config
