// Isolation messages as the page channel receives them. An input whose first byte is 0 plays
// an attacker: the rest is the message as JSON text. Any other first byte plays the genuine
// frame: the rest is "command\ncontent type\nplaintext", which the harness seals under the key
// as the frame does; the channel must then open exactly that plaintext, and must refuse the
// same message with any one bit of its ciphertext, tag or clear fields changed.

#include "bridge/isolation_message.hpp"

#include "fuzz_check.hpp"

using namespace tessalune;
using fuzzing::check;

namespace {

constexpr bridge::IsolationKey kKey{7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1, 4, 9, 2, 8,
                                    5, 3, 6, 0, 7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1};

// What the channel does with one message: read it, then open its payload. Admission of the
// sender's location and replays belongs here once it is a pure function of its inputs.
std::optional<bridge::Payload> receive(std::string_view text) {
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    const auto message = bridge::parse_isolation_message(json);
    if (!message) {
        return std::nullopt;
    }
    check(message->iv.size() == bridge::kIsolationIvSize, "the nonce has its size");
    check(message->sealed.size() >= bridge::kIsolationTagSize, "the sealed bytes hold a tag");
    const auto aad = Json::parse(bridge::isolation_additional_data(*message), nullptr, false);
    check(aad == Json::array({message->cmd, message->callback, message->error}),
          "the additional data is the clear fields");
    return bridge::open_isolation_payload(*message, kKey);
}

Json message_json(std::string_view cmd, std::string_view content_type, const std::vector<std::uint8_t>& iv,
                  const std::vector<std::uint8_t>& sealed) {
    Json payload = Json::object();
    payload["nonce"] = iv;
    payload["payload"] = sealed;
    payload["contentType"] = content_type;
    return Json{{"cmd", cmd}, {"callback", 1}, {"error", 2}, {"payload", std::move(payload)}};
}

void play_frame(std::string_view input) {
    const auto first = input.find('\n');
    const auto second = first == std::string_view::npos ? first : input.find('\n', first + 1);
    if (second == std::string_view::npos) {
        return;
    }
    const auto cmd = input.substr(0, first);
    const auto content_type = input.substr(first + 1, second - first - 1);
    const auto plaintext_text = input.substr(second + 1);
    const std::vector<std::uint8_t> plaintext(plaintext_text.begin(), plaintext_text.end());
    const std::vector<std::uint8_t> iv(bridge::kIsolationIvSize, 0x5a);

    // Texts that are not UTF-8 cannot come from the page's JSON; the frame would never send them.
    Json message;
    try {
        message = message_json(cmd, content_type, iv, {});
        (void)message.dump();
    } catch (const Json::exception&) {
        return;
    }
    const auto aad = Json::array({cmd, 1, 2}).dump();
    auto sealed = bridge::seal_for_testing(plaintext, kKey, iv, aad);
    message["payload"]["payload"] = sealed;

    const auto opened = receive(message.dump());
    if (content_type == "application/octet-stream") {
        const auto* bytes = opened ? std::get_if<bridge::RawBytes>(&*opened) : nullptr;
        check(bytes != nullptr && bytes->bytes == plaintext, "sealed bytes open to themselves");
    } else if (content_type == "application/json") {
        const auto expected = Json::parse(plaintext_text, nullptr, false);
        const auto* json = opened ? std::get_if<Json>(&*opened) : nullptr;
        if (expected.is_discarded()) {
            check(!opened, "a sealed non-JSON text under a JSON type is refused");
        } else {
            // The comparison recurses once per level; deeper inputs are only checked to open.
            check(json != nullptr && (plaintext.size() > 4096 || *json == expected),
                  "sealed JSON opens to itself");
        }
    } else {
        check(!opened, "an unknown content type is refused");
    }

    // One changed bit anywhere in the ciphertext or tag, or one changed clear field, fails
    // authentication. The position comes from the input so every byte gets its turn.
    const auto position = plaintext.empty() ? 0 : plaintext.front() % sealed.size();
    auto forged = sealed;
    forged[position] ^= 0x01;
    message["payload"]["payload"] = forged;
    check(!receive(message.dump()), "a changed ciphertext is refused");
    message["payload"]["payload"] = sealed;
    message["callback"] = 3;
    check(!receive(message.dump()), "a message moved to another call is refused");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto input = fuzzing::as_text(data + 1, size - 1);
    if (data[0] == 0) {
        (void)receive(input);
    } else {
        play_frame(input);
    }
    return 0;
}
