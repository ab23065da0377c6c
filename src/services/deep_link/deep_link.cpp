/*
 * Picks the URLs in the program's own schemes out of a launch's arguments and keeps the latest
 * non-empty set under a mutex. Both take methods filter before they lock, since the scheme list
 * does not change after construction, and a launch without links leaves the earlier set in place.
 */
#include "services/deep_link/deep_link.hpp"

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

#include <algorithm>

namespace tessalune::services {

DeepLinkService::DeepLinkService(std::vector<std::string> schemes) {
    for (auto& scheme : schemes) {
        m_schemes.push_back(ascii_lower(scheme));
    }
}

std::vector<std::string> DeepLinkService::links_in(std::span<const std::string> arguments) const {
    std::vector<std::string> links;
    for (const auto& argument : arguments) {
        const auto scheme = url_scheme(argument);
        // A scheme and its colon making up the whole argument means nothing follows: "app:" has a
        // scheme of 3 characters and a length of 4, so it is skipped.
        if (scheme.empty() || scheme.size() + 1 == argument.size()) {
            continue;
        }
        if (std::ranges::find(m_schemes, scheme) != m_schemes.end()) {
            links.push_back(argument);
        }
    }
    return links;
}

void DeepLinkService::take_launch_arguments(std::span<const std::string> arguments) {
    auto links = links_in(arguments);
    if (links.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_current = std::move(links);
}

std::optional<std::string> DeepLinkService::take_new_arguments(std::span<const std::string> arguments) {
    auto links = links_in(arguments);
    if (links.empty()) {
        return std::nullopt;
    }
    // Text that is not valid UTF-8 (a byte-mangled argument) is carried with replacement
    // characters rather than dropping the whole launch.
    auto payload = Json(links).dump(-1, ' ', false, Json::error_handler_t::replace);
    // The payload has to be built above, because this block moves links away.
    std::lock_guard lock(m_mutex);
    m_current = std::move(links);
    return payload;
}

std::optional<std::vector<std::string>> DeepLinkService::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

} // namespace tessalune::services
