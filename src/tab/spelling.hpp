#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessalune::tab {

// The languages to check spelling in, from the locale's language names in order of preference
// ("en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C", as GLib lists them): the plain tags, each
// once, without "C" and "POSIX", and a bare language only where no regional form of it is
// listed, so one dictionary is not loaded twice.
std::vector<std::string> spelling_languages(const std::vector<std::string_view>& language_names);

} // namespace tessalune::tab
