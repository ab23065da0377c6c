#include "bridge/isolation_message.hpp"

#include <gtest/gtest.h>

namespace tessalune {
namespace {

using bridge::IsolationKey;

// Plays the isolation frame: seals the arguments and builds the message it would post.
Json frame_message(const std::string& cmd, std::int64_t callback, std::int64_t error,
                   const std::string& plaintext, const IsolationKey& key,
                   const std::string& content_type = "application/json") {
    const std::vector<std::uint8_t> iv{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const auto aad = Json::array({cmd, callback, error}).dump();
    const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
    return Json{{"cmd", cmd},
                {"callback", callback},
                {"error", error},
                {"options", Json::object()},
                {"payload",
                 {{"nonce", iv},
                  {"payload", bridge::seal_for_testing(bytes, key, iv, aad)},
                  {"contentType", content_type}}}};
}

IsolationKey key_of(std::uint8_t fill) {
    IsolationKey key{};
    key.fill(fill);
    return key;
}

TEST(IsolationMessage, OpensWhatTheFrameSealed) {
    const auto key = key_of(7);
    auto message = bridge::parse_isolation_message(
        frame_message("keyring_get_seed", 3141592653, 27, R"({"userId":"u"})", key));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->cmd, "keyring_get_seed");
    EXPECT_EQ(message->callback, 3141592653);
    auto payload = bridge::open_isolation_payload(*message, key);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::get<Json>(*payload), Json::parse(R"({"userId":"u"})"));

    auto raw = bridge::parse_isolation_message(
        frame_message("x", 1, 2, "\x01\x02", key, "application/octet-stream"));
    auto bytes = bridge::open_isolation_payload(*raw, key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::get<bridge::RawBytes>(*bytes).bytes, (std::vector<std::uint8_t>{1, 2}));
}

TEST(IsolationMessage, RefusesWhatDoesNotAuthenticate) {
    const auto key = key_of(7);
    const auto good = frame_message("whip_is_running", 1, 2, "{}", key);
    const auto refused = [&](Json message, const IsolationKey& with) {
        auto parsed = bridge::parse_isolation_message(message);
        return !parsed || !bridge::open_isolation_payload(*parsed, with);
    };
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
    flipped["payload"]["payload"][0] = flipped["payload"]["payload"][0].get<int>() ^ 1;
    EXPECT_TRUE(refused(flipped, key));
    EXPECT_TRUE(refused(frame_message("x", 1, 2, "not json", key), key));
    EXPECT_TRUE(refused(frame_message("x", 1, 2, "{}", key, "text/plain"), key));
}

TEST(IsolationMessage, OnlyTheExactShapeParses) {
    const auto good = frame_message("get_ws_url", 1, 2, "{}", key_of(1));
    std::vector<Json> bad{Json("garbage"), Json::array(), Json::object()};
    for (const auto& key : {"cmd", "callback", "error", "payload"}) {
        auto without = good;
        without.erase(key);
        bad.push_back(without);
    }
    auto extra = good;
    extra["payload"]["more"] = 1;
    bad.push_back(extra);
    auto short_iv = good;
    short_iv["payload"]["nonce"] = Json::array({1, 2, 3});
    bad.push_back(short_iv);
    auto big_byte = good;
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

TEST(IsolationMessage, KeysAreFreshEachTime) {
    auto a = bridge::random_isolation_key();
    auto b = bridge::random_isolation_key();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

} // namespace
} // namespace tessalune
