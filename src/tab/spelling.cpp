#include "tab/spelling.hpp"

#include <algorithm>

namespace tessalune::tab {

std::vector<std::string> spelling_languages(const std::vector<std::string_view>& language_names) {
    std::vector<std::string> languages;
    for (const auto name : language_names) {
        if (name.empty() || name == "C" || name == "POSIX" ||
            name.find_first_of(".@") != std::string_view::npos ||
            std::find(languages.begin(), languages.end(), name) != languages.end()) {
            continue;
        }
        languages.emplace_back(name);
    }
    std::erase_if(languages, [&](const std::string& tag) {
        return tag.find('_') == std::string::npos &&
               std::any_of(languages.begin(), languages.end(),
                           [&](const std::string& other) { return other.starts_with(tag + "_"); });
    });
    return languages;
}

} // namespace tessalune::tab
