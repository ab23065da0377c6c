#pragma once

#include <string>
#include <string_view>

namespace tessalune::config {

// Endpoint resolution. Each function reads its environment variable at the moment of the
// call: a set variable whose value is valid UTF-8 is used unchanged (even when empty);
// otherwise the fallback applies. The page falls back to production, commands to the local
// development server.
std::string page_backend_url();
std::string page_ws_url();
std::string command_backend_url();
std::string command_ws_url();

// The environment variable's value when it is set and valid UTF-8.
bool read_unicode_env(const char* name, std::string& out);

} // namespace tessalune::config
