#include "config/endpoints.hpp"

#include "config/build_config.hpp"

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

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
            code = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) <= extra) {
            return false;
        }
        for (std::size_t i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode scalar values.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        p += extra + 1;
    }
    return true;
}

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
