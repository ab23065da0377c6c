/*
 * Writes the small scripts that hand endpoints and the system theme to the page as window globals.
 * Both builders pass their values through escape_single_quoted() before adding the quotes, so a
 * theme of "it's" becomes 'it\'s'.
 */
#include "config/page_scripts.hpp"

namespace tessalune::config {

std::string escape_single_quoted(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        // Both separators are three bytes in UTF-8, E2 80 A8 and E2 80 A9. The length test keeps
        // the lookahead inside the value; a cut-off sequence is copied byte by byte.
        default:
            // U+2028 and U+2029 are line breaks to a script as well.
            if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' &&
                (value[i + 2] == '\xA8' || value[i + 2] == '\xA9')) {
                out += value[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                // Together with the loop's own increment this steps over all three bytes.
                i += 2;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string endpoint_script(std::string_view backend_url, std::string_view ws_url) {
    return "window.__TESSALUNE_BACKEND_URL__ = '" + escape_single_quoted(backend_url) +
           "'; window.__TESSALUNE_WS_URL__ = '" + escape_single_quoted(ws_url) + "';";
}

std::string theme_script(std::string_view theme) {
    return "window.__TESSALUNE_SYSTEM_THEME__ = '" + escape_single_quoted(theme) + "';";
}

} // namespace tessalune::config
