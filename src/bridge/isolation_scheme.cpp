/*
 * Answers a request for the isolation page by checking where it comes from, then rendering the
 * page with the channel key in base64.
 */
#include "bridge/isolation_scheme.hpp"

#include "assets/assets.hpp"
#include "bridge/encode.hpp"
#include "config/content_policy.hpp"
#include "support/url.hpp"

namespace tessalune::bridge {

std::optional<SchemeResponse> serve_isolation_request(const IsolationRequest& request) {
    const auto url = parse_url(request.uri);
    // The order matters: url and the key pointer are tested before they are dereferenced.
    if (!url || url->host != "localhost" || url->path != "/index.html" || !request.from_main_view ||
        request.for_top_document || request.key == nullptr || !*request.key) {
        return std::nullopt;
    }
    const auto& key = **request.key;
    const auto html = assets::render_isolation_page(origin_of(request.front_end),
                                                    encode_base64({key.data(), key.size()}), request.nonce);
    // The policy and the page must carry the same nonce. A stored copy would repeat an old key and
    // nonce, hence no-store.
    return SchemeResponse{html,
                          "text/html; charset=utf-8",
                          {{"Content-Security-Policy", config::isolation_page_policy(request.nonce)},
                           {"Cache-Control", "no-store"}}};
}

} // namespace tessalune::bridge
