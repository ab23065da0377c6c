#pragma once

#include <cstring>
#include <fmt/format.h>
#include <string>

namespace tessalune {

// The system's description of an error number with the number itself, as the program reports
// operating-system failures: "No such file or directory (os error 2)".
inline std::string os_error_text(int code) {
    return fmt::format("{} (os error {})", std::strerror(code), code);
}

} // namespace tessalune
