#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::tab {

// The languages to check spelling in, from the locale's language names in order of preference
// ("en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "C", as GLib lists them): the plain tags, each
// once, without "C" and "POSIX", and a bare language only where no regional form of it is
// listed, so one dictionary is not loaded twice.
std::vector<std::string> spelling_languages(const std::vector<std::string_view>& language_names);

// The Hunspell dictionaries in these directories (a "name.dic" beside its "name.aff"), by name,
// sorted, each once: what the spelling checker can load.
std::vector<std::string> installed_dictionaries(const std::vector<std::filesystem::path>& directories);

// Where the spelling checker looks for Hunspell dictionaries: the user's own directory first.
std::vector<std::filesystem::path> dictionary_directories();

} // namespace tessalune::tab
