#pragma once

#include <string>
#include <string_view>

namespace tessalune::config {

// The content security policy of the shell's own content: directives separated by "; ", the
// last one closed by ";". Built from the build-time constants (isolation scheme, production
// origins).
std::string content_policy();

// The policy the isolation page is served with: content_policy() plus, in script-src, the hash
// sources of the page's two inline scripts and 'nonce-<nonce>', and in style-src the hash source
// of its style element, and three directives of its own: frame-ancestors limited to the
// front-end origin, object-src 'none' and base-uri 'none'. Hash and nonce sources make browsers ignore
// 'unsafe-inline', so only those exact texts run. Throws std::invalid_argument unless the nonce is non-empty
// base64 or base64url text, which also keeps it from adding sources or directives of its own.
std::string isolation_page_policy(std::string_view nonce);

} // namespace tessalune::config
