#pragma once

#include <string>
#include <string_view>

namespace tessalune::config {

// The value as the content of a single-quoted script string: backslashes, single quotes and
// line breaks are escaped so that no value can end the string early. A value without any of
// them is returned unchanged.
std::string escape_single_quoted(std::string_view value);

// "window.__TESSALUNE_BACKEND_URL__ = '…'; window.__TESSALUNE_WS_URL__ = '…';"
std::string endpoint_script(std::string_view backend_url, std::string_view ws_url);

// "window.__TESSALUNE_SYSTEM_THEME__ = '…';"
std::string theme_script(std::string_view theme);

} // namespace tessalune::config
