#pragma once

#include "services/service_router.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalune::services {

// The user's default handler for links. open must be called on the UI thread; done runs later
// on the UI thread with nullopt once the link was handed over, or with the failure's description.
class UrlOpener {
public:
    using DoneFn = std::move_only_function<void(std::optional<std::string> error)>;
    virtual ~UrlOpener() = default;
    virtual void open(std::string url, DoneFn done) = 0;
};

// The URL when it may be opened: http or https with a host, or mailto with an address part and
// no files to attach ("attach" or "attachment" fields, which mail clients add to the message).
// Anything else (another scheme, a malformed URL, spaces or control characters) is refused
// with a text that says why.
std::expected<std::string, std::string> check_open_url(std::string_view url);

// plugin:shell|open: {url} handed to the default handler after check_open_url.
void register_shell_open_routes(ServiceRouter& router, std::shared_ptr<UrlOpener> opener);

} // namespace tessalune::services
