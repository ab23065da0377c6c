#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tessalune {

// A document the shell serves on one of its own URI schemes, as plain data; the shell hands
// it to the engine (shell/scheme_request.hpp). It is plain data so that the core builds it
// without a display.
struct SchemeResponse {
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

} // namespace tessalune
