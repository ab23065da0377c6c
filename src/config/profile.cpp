/*
 * Checks profile names, derives the names that depend on them and holds the process's selected
 * profile. select_profile() replaces the one shared object that profile() and profile_directory()
 * read. There is no lock, so selection belongs before other threads or app_config() use it.
 */
#include "config/profile.hpp"

#include "config/build_config.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace tessalune::config {

namespace {

// Excluding '.' and '/' keeps an identifier usable as a single directory name.
bool allowed_in_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Profile& selected() {
    static Profile profile;
    return profile;
}

} // namespace

std::expected<Profile, std::string> Profile::named(std::string_view name) {
    if (name.empty()) {
        return std::unexpected(std::string("a profile name cannot be empty"));
    }
    // Counts bytes, and runs before the character check, so a long non-ASCII name is reported by
    // its byte length.
    if (name.size() > kProfileNameLimit) {
        return std::unexpected(fmt::format("a profile name has at most {} characters; this one has {}",
                                           kProfileNameLimit, name.size()));
    }
    if (!std::ranges::all_of(name, allowed_in_name)) {
        return std::unexpected(std::string("a profile name may hold only letters, digits, '-' and '_'"));
    }
    Profile profile;
    profile.m_name = std::string(name);
    return profile;
}

std::string Profile::identifier() const {
    return is_default() ? std::string(kIdentifier) : fmt::format("{}.{}", kIdentifier, m_name);
}

std::string Profile::application_id() const {
    if (is_default()) {
        return std::string(kIdentifier);
    }
    // An element of a D-Bus name may not start with a digit, so "2a" becomes "_2a". A leading
    // underscore is escaped too, turning "_2a" into "__2a", which keeps the two profiles apart on
    // the bus.
    const bool escaped = (m_name.front() >= '0' && m_name.front() <= '9') || m_name.front() == '_';
    return fmt::format("{}.{}{}", kIdentifier, escaped ? "_" : "", m_name);
}

std::string Profile::display_name() const {
    return is_default() ? std::string(kProductName) : fmt::format("{} — {}", kProductName, m_name);
}

std::vector<std::string> Profile::arguments() const {
    if (is_default()) {
        return {};
    }
    return {std::string(kProfileOption), m_name};
}

void select_profile(Profile profile) {
    selected() = std::move(profile);
}

const Profile& profile() {
    return selected();
}

std::optional<std::filesystem::path> profile_directory(xdg::BaseDir which) {
    auto base = xdg::base_directory(which);
    if (!base) {
        return std::nullopt;
    }
    // Only composes the path; nothing is created on disk.
    return *base / profile().identifier();
}

} // namespace tessalune::config
