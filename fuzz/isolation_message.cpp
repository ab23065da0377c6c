// Isolation messages as the page channel's gate receives them. The first byte of an input picks
// the player:
//   0    an attacker in the front-end page: the rest is the message as JSON text;
//   2    an attacker anywhere: the rest is "sender's location\nmessage";
//   else the genuine frame: the rest is "command\ncontent type\nplaintext", which the harness
//        seals under the document's key as the frame does.
// Nothing an attacker sends is ever admitted, and a sender outside the front end is refused as
// such. The frame's message is admitted with exactly its plaintext, once: sent again, with one
// bit of its ciphertext, tag or clear fields changed, from another location or into another
// document, it is refused for that reason.

#include "bridge/isolation_message.hpp"

#include "bridge/page_gate.hpp"
#include "fuzz_check.hpp"

using namespace tessalune;
using fuzzing::check;

namespace {

constexpr bridge::IsolationKey kKey{7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1, 4, 9, 2, 8,
                                    5, 3, 6, 0, 7, 1, 4, 9, 2, 8, 5, 3, 6, 0, 7, 1};
constexpr bridge::IsolationKey kOtherKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                         1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kFrontEnd = "http://localhost:3000/";
constexpr std::string_view kPage = "http://localhost:3000/chat?room=1";
constexpr std::string_view kForeign = "https://ads.example.net/frame";

bridge::PageGate gate_in_page() {
    bridge::PageGate gate{std::string(kFrontEnd)};
    gate.begin_document(kPage, kKey);
    return gate;
}

// The reading of a message the gate relies on, checked on whatever parses.
void check_reading(std::string_view text) {
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return;
    }
    const auto message = bridge::parse_isolation_message(json);
    if (!message) {
        return;
    }
    check(message->iv.size() == bridge::kIsolationIvSize, "the nonce has its size");
    check(message->sealed.size() >= bridge::kIsolationTagSize, "the sealed bytes hold a tag");
    const auto aad = Json::parse(bridge::isolation_additional_data(*message), nullptr, false);
    check(aad == Json::array({message->cmd, message->callback, message->error}),
          "the additional data is the clear fields");
}

void play_attacker(std::string_view location, std::string_view text) {
    check_reading(text);
    auto gate = gate_in_page();
    const auto result = gate.admit(location, text);
    check(!result, "a message the frame did not seal is never admitted");
    const auto reason = result.error().reason;
    if (!gate.is_front_end(location)) {
        check(reason == bridge::Refusal::NotLocal || reason == bridge::Refusal::Malformed ||
                  reason == bridge::Refusal::TooLarge,
              "a sender outside the front end gets no further than its locality");
        check(!result.error().answerable(), "a refusal to a foreign sender is never answered");
    }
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

    const auto text = message.dump();
    auto gate = gate_in_page();
    const auto admitted = gate.admit(kPage, text);
    const auto refused_for = [](const auto& result) {
        return result ? std::optional<bridge::Refusal>{} : std::optional{result.error().reason};
    };
    if (cmd.empty() || cmd.size() > bridge::kMaxCommandName) {
        check(refused_for(admitted) == bridge::Refusal::Malformed, "a call without a usable name is refused");
        return;
    }
    const bridge::Payload* opened = admitted ? &admitted->payload : nullptr;
    if (admitted) {
        check(admitted->cmd == cmd && admitted->callback == 1 && admitted->error == 2,
              "the admitted call carries the clear fields it was sealed with");
    }
    if (content_type == "application/octet-stream") {
        const auto* bytes = opened ? std::get_if<bridge::RawBytes>(opened) : nullptr;
        check(bytes != nullptr && bytes->bytes == plaintext, "sealed bytes open to themselves");
    } else if (content_type == "application/json") {
        const auto expected = Json::parse(plaintext_text, nullptr, false);
        const auto* json = opened ? std::get_if<Json>(opened) : nullptr;
        if (expected.is_discarded()) {
            check(refused_for(admitted) == bridge::Refusal::BadContent,
                  "a sealed non-JSON text under a JSON type is refused");
        } else {
            // The comparison recurses once per level; deeper inputs are only checked to open.
            check(json != nullptr && (plaintext.size() > 4096 || *json == expected),
                  "sealed JSON opens to itself");
        }
    } else {
        check(refused_for(admitted) == bridge::Refusal::BadContent, "an unknown content type is refused");
    }

    // Authentic once: the same message again is a replay.
    check(refused_for(gate.admit(kPage, text)) == bridge::Refusal::Replayed, "a second delivery is a replay");

    // One changed bit anywhere in the ciphertext or tag, or one changed clear field, fails
    // authentication. The position comes from the input so every byte gets its turn. A fresh
    // gate each time, so that the refusal cannot be the replay's.
    const auto position = plaintext.empty() ? 0 : plaintext.front() % sealed.size();
    auto forged = sealed;
    forged[position] ^= 0x01;
    message["payload"]["payload"] = forged;
    check(refused_for(gate_in_page().admit(kPage, message.dump())) == bridge::Refusal::Unauthentic,
          "a changed ciphertext is refused");
    message["payload"]["payload"] = sealed;
    message["callback"] = 3;
    check(refused_for(gate_in_page().admit(kPage, message.dump())) == bridge::Refusal::Unauthentic,
          "a message moved to another call is refused");

    // The genuine text from the wrong place or into the wrong document.
    check(refused_for(gate_in_page().admit(kForeign, text)) == bridge::Refusal::NotLocal,
          "the frame's message sent from a foreign document is refused");
    auto reloaded = gate_in_page();
    reloaded.begin_document(kPage, kOtherKey);
    check(refused_for(reloaded.admit(kPage, text)) == bridge::Refusal::Unauthentic,
          "a message captured before a reload does not open in the new document");
    auto navigated = gate_in_page();
    navigated.begin_document(kForeign, kKey);
    check(refused_for(navigated.admit(kPage, text)) == bridge::Refusal::NoDocument,
          "nothing is admitted while a foreign document is shown");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto input = fuzzing::as_text(data + 1, size - 1);
    if (data[0] == 0) {
        play_attacker(kPage, input);
    } else if (data[0] == 2) {
        const auto newline = input.find('\n');
        if (newline != std::string_view::npos) {
            play_attacker(input.substr(0, newline), input.substr(newline + 1));
        }
    } else {
        play_frame(input);
    }
    return 0;
}
