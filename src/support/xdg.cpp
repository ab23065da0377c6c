/*
 * Finds per-user directories from environment variables, falling back to the home directory and,
 * for that, to the password database. The one-argument base_directory only supplies the process's
 * environment and home to the three-argument form, which holds the rules.
 */
#include "support/xdg.hpp"

#include <array>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tessalune::xdg {

namespace {

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> home_directory() {
    if (auto home = absolute_variable("HOME")) {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    // The strings in entry point into this buffer, so the directory is copied into a path before
    // returning. An entry that does not fit makes the lookup fail, giving nullopt.
    std::array<char, 4096> buffer{};
    // A user without an entry is reported as success with a null result, hence the separate test
    // of found.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>
base_directory(BaseDir which, const std::function<std::optional<std::string>(const char* name)>& variable,
               const std::optional<std::filesystem::path>& home) {
    struct Row {
        const char* variable;
        const char* under_home;
    };
    // Rows are indexed by the enum's value, so they must keep the order of BaseDir.
    constexpr std::array<Row, 3> kRows{{
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_CACHE_HOME", ".cache"},
    }};
    const auto& row = kRows[static_cast<std::size_t>(which)];
    if (const auto set = variable(row.variable); set && set->starts_with('/')) {
        return std::filesystem::path(*set);
    }
    if (home) {
        return *home / row.under_home;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> base_directory(BaseDir which) {
    const auto variable = [](const char* name) -> std::optional<std::string> {
        if (const char* value = std::getenv(name)) {
            return std::string(value);
        }
        return std::nullopt;
    };
    return base_directory(which, variable, home_directory());
}

} // namespace tessalune::xdg
