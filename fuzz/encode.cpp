// The encoders of everything the page receives: bytes (in base64), strings and event payloads.
// The whole input is at once the bytes, the text and, when it parses, a JSON payload.

#include "bridge/encode.hpp"

#include "fuzz_check.hpp"

#include <algorithm>
#include <span>
#include <string>

using namespace tessalune;
using fuzzing::check;

namespace {

// A plain reading of RFC 4648 to compare the fast encoder with, three bytes at a time.
std::string reference_base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = (group << 8) | (k < n ? bytes[i + k] : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto text = fuzzing::as_text(data, size);

    check(bridge::encode_base64(bytes) == reference_base64(bytes), "bytes encode to their base64");

    const auto encoded = bridge::encode_string(text);
    const auto decoded = Json::parse(encoded, nullptr, false);
    check(decoded.is_string(), "a text encodes to a JSON string");
    // The strict serialiser refuses what is not UTF-8; what it accepts must come back unchanged.
    bool utf8 = true;
    try {
        (void)Json(text).dump();
    } catch (const Json::type_error&) {
        utf8 = false;
    }
    if (utf8) {
        check(decoded.get<std::string>() == text, "a UTF-8 text survives encoding");
    }

    // An event payload holding the text, serialised as the shell sends it to the page.
    const Json payload{{"event_type", "error"}, {"detail", text}};
    const auto reply = bridge::reply_json(payload);
    const auto payload_back = Json::parse(reply->text, nullptr, false);
    check(payload_back.is_object() && payload_back["detail"].is_string(), "an event payload serialises");
    if (utf8) {
        check(payload_back == payload, "an event payload round-trips");
    }

    // A payload the input itself describes. The serialiser recurses once per level, so only
    // inputs shallow enough for a native payload are taken.
    if (size <= 4096) {
        const auto parsed = Json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            check(Json::parse(bridge::reply_json(parsed)->text, nullptr, false) == parsed,
                  "a JSON payload round-trips");
        }
    }
    return 0;
}
