/*
 * Tests the path of a sealed call from the page: parsing the message, opening its payload with the
 * document's key, and the gate that ties both to the current document. frame_message does the
 * sending side's work, and key_of makes repeatable keys, so a test can seal with one key and open
 * with another. The isolation message tests call the parser and the opener directly, while the
 * page gate tests pass the message as text along with the sender's location. The gate keeps state
 * between calls: begin_document must come before admit, and a later begin_document changes which
 * messages are accepted.
 */
#include "bridge/isolation_message.hpp"
#include "bridge/page_gate.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace tessalune {
namespace {

using bridge::IsolationKey;

// Plays the isolation frame: seals the arguments and builds the message it would post.
Json frame_message(const std::string& cmd, std::int64_t callback, std::int64_t error,
                   const std::string& plaintext, const IsolationKey& key,
                   const std::string& content_type = "application/json", std::uint8_t iv_start = 1) {
    // The twelve nonce bytes count up from iv_start, so the default gives 1 to 12. Messages sent
    // to one gate under the same key need different starts to pass as separate messages.
    std::vector<std::uint8_t> iv(12);
    for (std::size_t i = 0; i < iv.size(); ++i) {
        iv[i] = static_cast<std::uint8_t>(iv_start + i);
    }
    // The command and both identifiers are authenticated as a compact JSON array, for example
    // ["x",1,2]. The opening side must arrive at the same bytes, so a change in order or spacing
    // here makes every payload fail to open.
    const auto aad = Json::array({cmd, callback, error}).dump();
    const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
    // The nonce and the sealed bytes travel as JSON arrays of numbers, which is what lets the
    // tests below alter single bytes.
    return Json{{"cmd", cmd},
                {"callback", callback},
                {"error", error},
                {"options", Json::object()},
                {"payload",
                 {{"nonce", iv},
                  {"payload", bridge::seal_for_testing(bytes, key, iv, aad)},
                  {"contentType", content_type}}}};
}

// The same fill gives the same key, and different fills give keys that do not open each other's
// messages.
IsolationKey key_of(std::uint8_t fill) {
    IsolationKey key{};
    key.fill(fill);
    return key;
}

TEST(IsolationMessage, OpensWhatTheFrameSealed) {
    const auto key = key_of(7);
    // The callback 3141592653 is above the signed 32-bit maximum of 2147483647, so the round trip
    // also shows that identifiers are kept in a wider type.
    auto message = bridge::parse_isolation_message(
        frame_message("keyring_get_seed", 3141592653, 27, R"({"userId":"u"})", key));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->cmd, "keyring_get_seed");
    EXPECT_EQ(message->callback, 3141592653);
    auto payload = bridge::open_isolation_payload(*message, key);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::get<Json>(*payload), Json::parse(R"({"userId":"u"})"));

    // The content type selects the kind of payload: this one comes back as raw bytes, not as
    // parsed JSON.
    auto raw = bridge::parse_isolation_message(
        frame_message("x", 1, 2, "\x01\x02", key, "application/octet-stream"));
    auto bytes = bridge::open_isolation_payload(*raw, key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<bridge::RawBytes>(*bytes).bytes, (std::vector<std::uint8_t>{1, 2}));
}

TEST(IsolationMessage, RefusesWhatDoesNotAuthenticate) {
    const auto key = key_of(7);
    const auto good = frame_message("whip_is_running", 1, 2, "{}", key);
    // A message counts as refused when either step fails, parsing or opening, and the opener runs
    // only on a message that parsed.
    const auto refused = [&](Json message, const IsolationKey& with) {
        auto parsed = bridge::parse_isolation_message(message);
        return !parsed || !bridge::open_isolation_payload(*parsed, with);
    };
    // This control shows that the untouched message opens, so the refusals below come from the
    // change made in each.
    EXPECT_FALSE(refused(good, key));
    EXPECT_TRUE(refused(good, key_of(8)));
    // The clear fields are bound to the ciphertext.
    for (const auto& [field, value] : std::vector<std::pair<std::string, Json>>{
             {"cmd", "plugin:dialog|confirm"}, {"callback", 9}, {"error", 9}}) {
        auto swapped = good;
        swapped[field] = value;
        EXPECT_TRUE(refused(swapped, key)) << field;
    }
    auto flipped = good;
    // Flipping the lowest bit keeps the number between 0 and 255. The message therefore still
    // parses, and the refusal has to come from authentication.
    flipped["payload"]["payload"][0] = flipped["payload"]["payload"][0].get<int>() ^ 1;
    EXPECT_TRUE(refused(flipped, key));
    // These last two are sealed with the right key and authenticate; they are turned away for
    // their content or its type.
    EXPECT_TRUE(refused(frame_message("x", 1, 2, "not json", key), key));
    EXPECT_TRUE(refused(frame_message("x", 1, 2, "{}", key, "text/plain"), key));
}

TEST(IsolationMessage, OnlyTheExactShapeParses) {
    const auto good = frame_message("get_ws_url", 1, 2, "{}", key_of(1));
    std::vector<Json> bad{Json("garbage"), Json::array(), Json::object()};
    // Removing a single field must be enough for a refusal. The options field is not in this list,
    // so the test makes no demand about it.
    for (const auto& key : {"cmd", "callback", "error", "payload"}) {
        auto without = good;
        without.erase(key);
        bad.push_back(without);
    }
    auto extra = good;
    // A field the payload does not know is refused too, not ignored.
    extra["payload"]["more"] = 1;
    bad.push_back(extra);
    auto short_iv = good;
    // Three bytes instead of twelve.
    short_iv["payload"]["nonce"] = Json::array({1, 2, 3});
    bad.push_back(short_iv);
    auto big_byte = good;
    // 256 is the first number that does not fit a byte; cutting it down to 0 instead of refusing
    // would change the ciphertext silently.
    big_byte["payload"]["payload"][0] = 256;
    bad.push_back(big_byte);
    auto text_id = good;
    text_id["callback"] = "1";
    bad.push_back(text_id);
    auto short_ciphertext = good;
    short_ciphertext["payload"]["payload"] = Json::array({1, 2, 3});
    bad.push_back(short_ciphertext);
    for (const auto& message : bad) {
        EXPECT_FALSE(bridge::parse_isolation_message(message)) << message.dump();
    }
}

// The page numbers its calls with integers a script holds exactly; anything else names no call.
TEST(IsolationMessage, CallIdentifiersAreIntegersWithinTwoToTheFiftyThree) {
    constexpr auto kMax = bridge::kMaxCallIdentifier;
    // The bound itself, 2^53, is accepted with either sign and the next integer is not. That
    // neighbour, 2^53 + 1, has no exact double and would round to 2^53, so the JSON integer has to
    // be judged before a conversion to double.
    const std::vector<std::pair<Json, std::optional<std::int64_t>>> json_cases{
        {Json(7), 7},
        {Json(-7), -7},
        {Json(std::uint64_t{1} << 53), kMax},
        {Json((std::uint64_t{1} << 53) + 1), std::nullopt},
        {Json(-kMax), -kMax},
        {Json(-kMax - 1), std::nullopt},
        {Json(1.5), std::nullopt},
        {Json(2.0), std::nullopt}, // a JSON number with a fraction part is not an identifier
        {Json("7"), std::nullopt},
        {Json(nullptr), std::nullopt},
    };
    for (const auto& [value, expected] : json_cases) {
        EXPECT_EQ(bridge::call_identifier(value), expected) << value.dump();
    }
    // A script has one number type, so the double 7.0 is an identifier here although the JSON
    // value 2.0 above is not. The nearest double above the bound is 2 further on, hence the final
    // 994. NaN, infinity and 1e300 must be turned away before a conversion to an integer, which
    // would be undefined for them.
    const std::vector<std::pair<double, std::optional<std::int64_t>>> number_cases{
        {7.0, 7},
        {9007199254740992.0, kMax},
        {9007199254740994.0, std::nullopt},
        {-9007199254740992.0, -kMax},
        {0.5, std::nullopt},
        {1e300, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& [value, expected] : number_cases) {
        EXPECT_EQ(bridge::call_identifier(value), expected) << value;
    }
}

TEST(IsolationMessage, KeysAreFreshEachTime) {
    auto a = bridge::random_isolation_key();
    auto b = bridge::random_isolation_key();
    // Both results are checked before they are dereferenced, since making a key can fail.
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

constexpr std::string_view kFrontEnd = "http://localhost:3000/";
// Same origin as the front end but another path and query, so the gate has to compare origins and
// not whole addresses.
constexpr std::string_view kPage = "http://localhost:3000/chat?x=1";

TEST(PageGate, AdmitsWhatTheCurrentDocumentsFrameSealed) {
    bridge::PageGate gate{std::string(kFrontEnd)};
    gate.begin_document(kPage, key_of(5));
    // The gate takes the message as text, and the admitted call carries the command, both
    // identifiers and the opened payload.
    auto admitted =
        gate.admit(kPage, frame_message("keyring_get_seed", 7, 8, R"({"userId":"u"})", key_of(5)).dump());
    ASSERT_TRUE(admitted) << bridge::refusal_name(admitted.error().reason);
    EXPECT_EQ(admitted->cmd, "keyring_get_seed");
    EXPECT_EQ(admitted->callback, 7);
    EXPECT_EQ(admitted->error, 8);
    EXPECT_EQ(std::get<Json>(admitted->payload), Json::parse(R"({"userId":"u"})"));
}

// Every way a message is turned away, and whether the sender hears of it.
TEST(PageGate, RefusalTable) {
    using bridge::Refusal;
    const auto key = key_of(5);
    const auto good = frame_message("get_ws_url", 7, 8, "{}", key);
    // Changes one field of a copy, named by its JSON pointer, after the sealing is done. The clear
    // text and the ciphertext then disagree, unless the change already breaks the shape.
    const auto with = [&](const std::string& pointer, Json value) {
        auto changed = good;
        changed[Json::json_pointer(pointer)] = std::move(value);
        return changed.dump();
    };
    // Small bounds keep the table fast; the shell's bounds are the defaults.
    const bridge::GateLimits limits{.max_sealed_bytes = 64, .max_message_text = 4096};
    auto oversized = good;
    // The 81 bytes exceed the bound of 64 while the whole text stays well under 4096, so it is the
    // bound on the sealed bytes that answers.
    oversized["payload"]["payload"] = std::vector<std::uint8_t>(64 + 17, 0);
    // Sealed under its own long name, so it would authenticate; the length of the name is the one
    // thing wrong with it.
    auto long_name = frame_message(std::string(300, 'a'), 7, 8, "{}", key);

    struct Case {
        const char* name;
        std::string location;
        std::string text;
        Refusal reason;
        // True where the sender is local and its callback could be read from the message. Text
        // that is no proper message, or a sender from elsewhere, gets no answer.
        bool answerable;
    };
    const std::vector<Case> cases{
        {"text over its bound", std::string(kPage), std::string(4097, ' '), Refusal::TooLarge, false},
        {"sealed bytes over their bound", std::string(kPage), oversized.dump(), Refusal::TooLarge, true},
        {"not JSON", std::string(kPage), "{\"cmd\":", Refusal::Malformed, false},
        {"not UTF-8", std::string(kPage), "{\"cmd\":\"\xff\"}", Refusal::Malformed, false},
        {"not an object", std::string(kPage), "[1,2]", Refusal::Malformed, false},
        {"payload not sealed", std::string(kPage), with("/payload", Json::object()), Refusal::Malformed,
         true},
        {"short nonce", std::string(kPage), with("/payload/nonce", Json::array({1, 2})), Refusal::Malformed,
         true},
        {"command name too long", std::string(kPage), long_name.dump(), Refusal::Malformed, true},
        {"empty command name", std::string(kPage), frame_message("", 7, 8, "{}", key).dump(),
         Refusal::Malformed, true},
        {"another origin", "http://127.0.0.1:3000/", good.dump(), Refusal::NotLocal, false},
        {"another port", "http://localhost:3001/", good.dump(), Refusal::NotLocal, false},
        {"blank document", "about:blank", good.dump(), Refusal::NotLocal, false},
        {"the isolation scheme as a document",
         "isolation-00000000-1111-4222-8333-444444444444://localhost/index.html", good.dump(),
         Refusal::NotLocal, false},
        {"another key", std::string(kPage), frame_message("get_ws_url", 7, 8, "{}", key_of(6)).dump(),
         Refusal::Unauthentic, true},
        {"command swapped onto the ciphertext", std::string(kPage), with("/cmd", "get_backend_url"),
         Refusal::Unauthentic, true},
        {"identifiers swapped", std::string(kPage), with("/error", 9), Refusal::Unauthentic, true},
        {"ciphertext flipped", std::string(kPage),
         with("/payload/payload/0", good["payload"]["payload"][0].get<int>() ^ 1), Refusal::Unauthentic,
         true},
        {"plaintext not JSON", std::string(kPage), frame_message("x", 7, 8, "not json", key).dump(),
         Refusal::BadContent, true},
        {"unknown content type", std::string(kPage),
         frame_message("x", 7, 8, "{}", key, "text/plain", 40).dump(), Refusal::BadContent, true},
    };
    for (const auto& c : cases) {
        // Many rows share the nonce 1 to 12, so a new gate for each keeps replay detection from
        // interfering with the reason under test.
        bridge::PageGate gate{std::string(kFrontEnd), limits};
        gate.begin_document(kPage, key);
        auto admitted = gate.admit(c.location, c.text);
        ASSERT_FALSE(admitted) << c.name;
        EXPECT_EQ(admitted.error().reason, c.reason) << c.name;
        EXPECT_EQ(admitted.error().answerable(), c.answerable) << c.name;
        if (c.answerable) {
            // The refusal has to carry the message's own callback, or the answer could not reach
            // the call that is waiting.
            EXPECT_EQ(admitted.error().callback, 7) << c.name;
        }
    }
}

TEST(PageGate, BindsEveryMessageToItsDocument) {
    using bridge::Refusal;
    bridge::PageGate gate{std::string(kFrontEnd)};
    // Kept as text so that the very same message can be sent again in each stage below.
    const auto message = frame_message("whip_is_running", 1, 2, "{}", key_of(5)).dump();

    // Nothing is admitted before a front-end document has committed.
    EXPECT_EQ(gate.admit(kPage, message).error().reason, Refusal::NoDocument);

    gate.begin_document(kPage, key_of(5));
    EXPECT_TRUE(gate.admit(kPage, message));
    // The first delivery was admitted, so the second, identical one is refused although it still
    // authenticates. The next message uses nonce bytes 50 to 61 and other identifiers, and passes.
    EXPECT_EQ(gate.admit(kPage, message).error().reason, Refusal::Replayed);
    EXPECT_TRUE(gate.admit(
        kPage, frame_message("whip_is_running", 3, 4, "{}", key_of(5), "application/json", 50).dump()));

    // A reload gets a key of its own: the captured message no longer authenticates.
    gate.begin_document(kPage, key_of(6));
    // The reason is the new key, not the earlier delivery: the gate reports Unauthentic rather
    // than Replayed.
    EXPECT_EQ(gate.admit(kPage, message).error().reason, Refusal::Unauthentic);

    // A foreign document in the main frame holds no key at all.
    gate.begin_document("about:blank", key_of(5));
    // The key that would open the message was handed over with the blank document, yet the gate
    // does not keep it. The message is refused even though the location given with it is the front
    // end's.
    EXPECT_FALSE(gate.key());
    EXPECT_EQ(gate.admit(kPage, message).error().reason, Refusal::NoDocument);
}

} // namespace
} // namespace tessalune
