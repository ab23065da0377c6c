#pragma once

#include "bridge/isolation_message.hpp"
#include "support/scheme_response.hpp"

#include <optional>
#include <string_view>

namespace tessalune::bridge {

// A request on the isolation scheme, with what the shell knows about where it comes from.
struct IsolationRequest {
    std::string_view uri;
    // Whether the web view asking is the main window's.
    bool from_main_view = false;
    // Whether the main frame itself is loading the scheme: the request is then for the top
    // document, not for a frame of the front end.
    bool for_top_document = false;
    // The channel key of the committed front-end document; none while it shows anything else.
    const std::optional<IsolationKey>* key = nullptr;
    // The front end, whose origin the frame answers to.
    std::string_view front_end;
    // A fresh script nonce for this response.
    std::string_view nonce;
};

// The isolation page, served at localhost/index.html only and only into a frame of the main
// window's front-end document, with that document's channel key, the front end's origin and
// the nonce filled in, and its content policy; nothing for anything else.
std::optional<SchemeResponse> serve_isolation_request(const IsolationRequest& request);

} // namespace tessalune::bridge
