#pragma once

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// The event the deep-link service reports new links under; its payload is the JSON text of an
// array of the URL strings, in the order they were given.
inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// Owns the program's URL schemes. The first launch's arguments that carry one of them become
// the current link; links from a later launch replace it and are reported as a new-url event.
// Any thread.
class DeepLinkService {
public:
    explicit DeepLinkService(std::vector<std::string> schemes);

    // The arguments that are links in one of our schemes, in order. Schemes compare without
    // regard to letter case, as URL schemes do; anything that is not "scheme:" + more is no link.
    std::vector<std::string> links_in(std::span<const std::string> arguments) const;

    // The first launch: its links, if any, become the current link.
    void take_launch_arguments(std::span<const std::string> arguments);

    // A later launch: its links, if any, become the current link and are returned as the
    // payload text of a new-url event; nullopt when the launch carried no link.
    std::optional<std::string> take_new_arguments(std::span<const std::string> arguments);

    // The current link, or nullopt when no launch has carried one.
    std::optional<std::vector<std::string>> current() const;

private:
    std::vector<std::string> m_schemes; // lower case
    mutable std::mutex m_mutex;
    std::optional<std::vector<std::string>> m_current;
};

} // namespace tessalune::services
