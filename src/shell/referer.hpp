#pragma once

#include <libsoup/soup.h>
#include <string>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

// The Referer a request carries; empty when it carries none.
inline std::string referer_of(WebKitURIRequest* request) {
    auto* headers = request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
    const char* referer = headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referer != nullptr ? referer : "";
}

} // namespace tessalune::shell
