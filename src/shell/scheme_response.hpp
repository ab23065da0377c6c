#pragma once

#include "support/scheme_response.hpp"

#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Answers a request on one of the shell's schemes with the document.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response);
// Answers a request on one of the shell's schemes with "not found".
void refuse_scheme_request(WebKitURISchemeRequest* request);

} // namespace tessalune::shell
