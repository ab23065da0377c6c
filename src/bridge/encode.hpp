#pragma once

#include "support/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// JSON text of a command's success value.
struct JsonText {
    std::string text;
    // Set instead of text when the value is a byte sequence (see Answer::bytes).
    std::optional<std::vector<std::uint8_t>> bytes;
};

// What every command body returns: its encoded success value, or its error text.
using Reply = std::expected<JsonText, std::string>;

// A JSON string with standard escaping.
std::string encode_string(std::string_view text);

// Standard base64 with padding. OpenSSL's block encoder: several times faster than GLib's on the
// megabytes of a file read.
std::string encode_base64(std::span<const std::uint8_t> bytes);

inline Reply reply_null() {
    return JsonText{"null", {}};
}
inline Reply reply_bool(bool value) {
    return JsonText{value ? "true" : "false", {}};
}
inline Reply reply_json(const Json& value) {
    return JsonText{value.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}
inline Reply reply_text(std::string_view text) {
    return JsonText{encode_string(text), {}};
}
inline Reply reply_bytes(std::vector<std::uint8_t> bytes) {
    return JsonText{{}, std::move(bytes)};
}
inline Reply reply_error(std::string text) {
    return std::unexpected(std::move(text));
}

} // namespace tessalune::bridge
