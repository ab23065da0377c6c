/*
 * Works out which languages to check and which dictionaries are on disk. spelling_languages only
 * filters the list it is given and reads no files; dictionary_directories yields paths in the form
 * installed_dictionaries scans.
 */
#include "tab/spelling.hpp"

#include "support/xdg.hpp"

#include <algorithm>
#include <system_error>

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
    // The "_" in the comparison keeps unrelated tags apart: "en" goes when "en_GB" is listed, but
    // "fi" stays beside "fil_PH".
    std::erase_if(languages, [&](const std::string& tag) {
        return tag.find('_') == std::string::npos &&
               std::any_of(languages.begin(), languages.end(),
                           [&](const std::string& other) { return other.starts_with(tag + "_"); });
    });
    return languages;
}

std::vector<std::string> installed_dictionaries(const std::vector<std::filesystem::path>& directories) {
    std::vector<std::string> names;
    for (const auto& directory : directories) {
        std::error_code error;
        // A directory that cannot be opened sets error and is skipped. increment overwrites error
        // before the loop tests it again, so a failed exists check leaves out that one dictionary
        // and the scan goes on.
        for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            const auto& path = it->path();
            if (path.extension() != ".dic") {
                continue;
            }
            auto affix = path;
            affix.replace_extension(".aff");
            if (std::filesystem::exists(affix, error)) {
                names.push_back(path.stem().string());
            }
        }
    }
    // unique drops only neighbouring duplicates, so the sort comes first: the same name may be
    // found in two directories.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::filesystem::path> dictionary_directories() {
    std::vector<std::filesystem::path> directories;
    if (auto config = xdg::base_directory(xdg::BaseDir::Config)) {
        directories.push_back(*config / "enchant" / "hunspell");
    }
    for (const char* system : {"/usr/share/hunspell", "/usr/share/myspell", "/usr/share/myspell/dicts"}) {
        directories.emplace_back(system);
    }
    return directories;
}

} // namespace tessalune::tab
