#pragma once

#include "services/service_router.hpp"

#include <string>
#include <string_view>

namespace tessalune::services {

// plugin:log|log: {level, message} written to the program's log with target "webview".
void register_log_routes(ServiceRouter& router);

// The message as one log line: backslash, line breaks (CR, LF, NEL, U+2028, U+2029) and the
// other control characters are written as escapes ("\\", "\n", "\r", "\u{85}", "\x1b"), so a
// page cannot start a forged line or hide text from a reader of the file.
std::string escape_log_message(std::string_view message);

} // namespace tessalune::services
