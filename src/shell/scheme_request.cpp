/*
 * Answers a custom-scheme request in one call, either with a complete in-memory document and its
 * headers or with a GIO "not found" error.
 */
#include "shell/scheme_request.hpp"

#include "support/gobject_ptr.hpp"

#include <libsoup/soup.h>

namespace tessalune::shell {

void finish_scheme_request(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    const auto& body = response.body;
    // g_bytes_new() copies the body, so the caller may drop the response while WebKit is still
    // reading the stream.
    auto* bytes = g_bytes_new(body.data(), body.size());
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes.
    g_bytes_unref(bytes);
    auto answer = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_content_type(answer.get(), response.content_type.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        // Appending keeps repeated header names as separate entries.
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes over the headers.
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void refuse_scheme_request(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

} // namespace tessalune::shell
