#pragma once

#include "support/json.hpp"
#include "sync/sync_config.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tessalune::sync {

// The backend's answers as the sync cycle reads them. Everything here takes the bytes the
// network delivered, so none of it may assume a well-formed answer.

// Parses a response body; the error is the step's failure text, "Parse error: ...".
std::expected<Json, std::string> parse_backend_json(const std::string& body);

// The channels with unread messages: elements whose "unread_count" is a JSON integer above 0,
// in the backend's order, with the saturating sum of their counts. Anything that is not an
// array lists nothing.
UnreadList unread_channels(const Json& channels);

// Whether a key bundle says the one-time pre-keys have run low.
bool pre_keys_low(const Json& bundle);

// The user id as one path segment of the key bundle request. Only what a segment cannot hold
// is percent-encoded, and the segments "." and ".." are encoded whole, so an id can never climb
// to another path.
std::string path_segment(std::string_view text);

} // namespace tessalune::sync
