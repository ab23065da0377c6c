#pragma once

#include "bridge/user_files.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tessalune::commands {

// Reads the whole file at path, verbatim (relative paths against the working directory), when
// its real location is one the user files admit; otherwise "Operation not permitted (os error
// 1)". Other errors are the system's description with its error number, e.g.
// "No such file or directory (os error 2)". Regular files larger than 128 MiB are refused.
std::expected<std::vector<std::uint8_t>, std::string> read_user_file(const bridge::UserFiles& files,
                                                                     const std::string& path);

} // namespace tessalune::commands
