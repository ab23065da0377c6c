#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::hardening {

// The portal query: busctl, found through the search path, with these nine arguments.
std::vector<std::string> colour_scheme_query();

// Runs a program found through the search path with empty standard input, collects its
// standard output and discards its standard error; the exit status is not examined. The
// error is the system's description when it cannot be started or waited for.
std::expected<std::string, std::string> run_capturing_output(const std::vector<std::string>& argv);

// "dark" when the reply holds the character "1" anywhere (decoded as UTF-8 with replacement),
// "light" otherwise.
std::string theme_from_reply(std::string_view reply);

// Asks the desktop's settings portal for its colour scheme and logs the outcome. nullopt when
// busctl could not be run.
std::optional<std::string> detect_colour_scheme();

} // namespace tessalune::hardening
