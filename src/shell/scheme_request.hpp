#pragma once

#include "support/scheme_response.hpp"

#include <webkit2/webkit2.h>

namespace tessalune::shell {

// Answering the requests on the shell's own schemes with the documents it builds
// (support/scheme_response.hpp): the document, or "not found".

// Answers a request on one of the shell's schemes with the document.
void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response);
// Answers a request on one of the shell's schemes with "not found".
void refuse_scheme_request(WebKitURISchemeRequest* request);

} // namespace tessalune::shell
