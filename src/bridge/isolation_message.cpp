/*
 * Takes a command relayed by the isolation frame from JSON to usable arguments.
 * parse_isolation_message checks the shape and splits the clear fields from the sealed ones;
 * open_isolation_payload then decrypts, with the clear fields as additional data, and decodes the
 * plaintext by its content type. Each step returns nullopt on failure without saying why, and no
 * state is kept between calls.
 */
#include "bridge/isolation_message.hpp"

#include "support/aes_gcm.hpp"
#include "support/random.hpp"

#include <cerrno>
#include <cstring>

namespace tessalune::bridge {

namespace {

// Converts a JSON array of numbers into bytes, all or nothing: one bad element refuses the whole
// array. An empty array gives an empty vector, so callers check the length themselves.
std::optional<std::vector<std::uint8_t>> byte_array(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
        // The library keeps signed and unsigned integers apart, so a non-negative signed one is
        // let in too. Floating-point values are refused, even 3.0.
        if (!element.is_number_unsigned() &&
            !(element.is_number_integer() && element.get<std::int64_t>() >= 0)) {
            return std::nullopt;
        }
        const auto number = element.get<std::uint64_t>();
        // Checked before narrowing, which would turn 256 into 0.
        if (number > 255) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>(number));
    }
    return bytes;
}

} // namespace

std::optional<std::int64_t> call_identifier(const Json& value) {
    // Compared while still unsigned, because a value above the signed 64-bit range could turn
    // negative in the cast and slip under the limit.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(kMaxCallIdentifier)
                   ? std::optional(static_cast<std::int64_t>(number))
                   : std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        return number >= -kMaxCallIdentifier ? std::optional(number) : std::nullopt;
    }
    return std::nullopt;
}

// Written as a negated range test so that NaN, which fails both comparisons, is refused as well.
std::optional<std::int64_t> call_identifier(double value) {
    // Compared as doubles first, so no out-of-range value is ever converted.
    if (!(value >= -static_cast<double>(kMaxCallIdentifier) &&
          value <= static_cast<double>(kMaxCallIdentifier))) {
        return std::nullopt;
    }
    // The round trip refuses fractions: 2.5 becomes 2, and 2.0 differs from 2.5.
    const auto number = static_cast<std::int64_t>(value);
    return static_cast<double>(number) == value ? std::optional(number) : std::nullopt;
}

std::optional<IsolationMessage> parse_isolation_message(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto cmd = value.find("cmd");
    const auto callback = value.find("callback");
    const auto error = value.find("error");
    const auto payload = value.find("payload");
    // callback and error need only be present here; call_identifier checks their type and range
    // below. Further keys at this level are ignored, unlike those inside payload.
    if (cmd == value.end() || !cmd->is_string() || callback == value.end() || error == value.end() ||
        payload == value.end() || !payload->is_object()) {
        return std::nullopt;
    }
    IsolationMessage message;
    message.cmd = cmd->get<std::string>();
    auto callback_id = call_identifier(*callback);
    auto error_id = call_identifier(*error);
    if (!callback_id || !error_id) {
        return std::nullopt;
    }
    message.callback = *callback_id;
    message.error = *error_id;
    // Exactly the three keys of a sealed payload.
    if (payload->size() != 3) {
        return std::nullopt;
    }
    const auto nonce = payload->find("nonce");
    const auto sealed = payload->find("payload");
    const auto content_type = payload->find("contentType");
    if (nonce == payload->end() || sealed == payload->end() || content_type == payload->end() ||
        !content_type->is_string()) {
        return std::nullopt;
    }
    auto iv = byte_array(*nonce);
    auto bytes = byte_array(*sealed);
    // A sealed part of exactly 16 bytes is accepted: it is a tag over an empty plaintext.
    if (!iv || iv->size() != kIsolationIvSize || !bytes || bytes->size() < kIsolationTagSize) {
        return std::nullopt;
    }
    message.iv = std::move(*iv);
    message.sealed = std::move(*bytes);
    message.content_type = content_type->get<std::string>();
    return message;
}

// Must match the sender's text byte for byte, so the order of the elements and the compact form
// matter: cmd save with identifiers 7 and 8 gives ["save",7,8].
std::string isolation_additional_data(const IsolationMessage& message) {
    // Text that is not UTF-8 is replaced rather than thrown on: it then simply fails to
    // authenticate.
    return Json::array({message.cmd, message.callback, message.error})
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::vector<std::uint8_t>> decrypt_isolation_payload(const IsolationMessage& message,
                                                                   const IsolationKey& key) {
    // Repeats the parser's size checks, since a message can also be filled in by hand.
    if (message.iv.size() != kIsolationIvSize || message.sealed.size() < kIsolationTagSize) {
        return std::nullopt;
    }
    return aes_gcm::open(key, message.iv, message.sealed, isolation_additional_data(message));
}

// Content types are compared exactly, so "application/json; charset=utf-8" is refused. Empty
// plaintext is valid as raw bytes but does not parse as JSON.
std::optional<Payload> decode_isolation_content(std::string_view content_type,
                                                std::vector<std::uint8_t> plaintext) {
    if (content_type == "application/octet-stream") {
        return Payload{RawBytes{std::move(plaintext)}};
    }
    if (content_type != "application/json") {
        return std::nullopt;
    }
    // The final false turns exceptions off; a syntax error then yields a discarded value.
    auto parsed = Json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return Payload{std::move(parsed)};
}

std::optional<Payload> open_isolation_payload(const IsolationMessage& message, const IsolationKey& key) {
    auto plaintext = decrypt_isolation_payload(message, key);
    if (!plaintext) {
        return std::nullopt;
    }
    return decode_isolation_content(message.content_type, std::move(*plaintext));
}

// A failed seal comes back as an empty vector, without a reason.
std::vector<std::uint8_t> seal_for_testing(std::span<const std::uint8_t> plaintext, const IsolationKey& key,
                                           std::span<const std::uint8_t> iv,
                                           std::string_view additional_data) {
    return aes_gcm::seal(key, iv, plaintext, additional_data).value_or(std::vector<std::uint8_t>{});
}

// The length comes from the key type, so the two cannot drift apart.
std::expected<IsolationKey, std::string> random_isolation_key() {
    return random_bytes<std::tuple_size_v<IsolationKey>>();
}

} // namespace tessalune::bridge
