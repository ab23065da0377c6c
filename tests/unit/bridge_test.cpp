/*
 * Follows a command call through the bridge: the name is looked up in the static table, the
 * arguments are decoded from JSON, the body runs, and one Answer comes back through a Responder.
 * BridgeHarness wraps that path, with ok giving the JSON text of the value and error the rejection
 * text. The concurrency and handoff tests build their own Dispatcher, because they need to hold
 * the Responder's callback or the registry themselves. Error texts are mostly compared whole, so a
 * changed word in one of them fails here.
 */
#include "bridge/command_table.hpp"
#include "bridge/encode.hpp"
#include "support/bridge_harness.hpp"

#include <gtest/gtest.h>
#include <set>
#include <type_traits>

namespace tessalune {
namespace {

using testing::BridgeHarness;

// The thread contract holds by construction: window work is reachable only through the view that
// run_on_main lends on the UI thread, never from the any-thread handle, and no view can be made,
// copied or kept elsewhere.
template <class T>
concept TouchesWindows = requires(T& t) {
    // The four requirements are alternatives, so one usable member is enough to satisfy the
    // concept. That makes the negated assertion on AppHandle the strong one: it holds only while
    // none of the four compiles. A new window method needs its own alternative here to be covered.
    t.main_window_focused();
}
|| requires(T& t) {
    t.tray("main");
}
|| requires(T& t) {
    t.show_main_window();
}
|| requires(T& t) {
    t.save_window_state(0U, nullptr);
};
static_assert(!TouchesWindows<bridge::AppHandle>);
static_assert(TouchesWindows<bridge::WindowView>);
static_assert(!std::is_copy_constructible_v<bridge::WindowView> &&
              !std::is_move_constructible_v<bridge::WindowView>);
// With the destructor out of reach, a view cannot be a local variable, a member or the content of
// a std::unique_ptr in ordinary code.
static_assert(!std::is_destructible_v<bridge::WindowView>);

TEST(CommandTable, HoldsTheTwentyNineCommandsWithUniqueNames) {
    const auto table = bridge::command_table();
    // ASSERT rather than EXPECT, because front() and back() below are undefined on an empty table.
    ASSERT_EQ(table.size(), 29u);
    std::set<std::string_view> names;
    // Taken by reference because the address of the row is compared below; a copy would have an
    // address of its own.
    for (const auto& spec : table) {
        names.insert(spec.name);
        // The lookup must return the row inside the table, not an equal one. If two rows shared a
        // name, the lookup could match only one of them and this would fail for the other.
        EXPECT_EQ(bridge::find_command(spec.name), &spec);
    }
    // The set drops repeats, so 29 rows with one name used twice would leave 28 here.
    EXPECT_EQ(names.size(), 29u);
    // The first and last names pin the order of the table; a row added at either end has to be
    // reflected here.
    EXPECT_EQ(table.front().name, "get_backend_url");
    EXPECT_EQ(table.back().name, "bg_service_update_session");
}

TEST(CommandRegistry, EveryRowHasABodyAndBindingChecksTheKind) {
    EXPECT_TRUE(commands::make_registry()->unbound().empty());
    bridge::CommandRegistry registry;
    // This name is in the table but belongs to a command of another kind, while the next one is in
    // no row. Both are programming errors, hence std::logic_error at binding time rather than a
    // rejection at call time.
    EXPECT_THROW(registry.bind_sync("pick_file", {}), std::logic_error);
    EXPECT_THROW(registry.bind_sync("no_such_command", {}), std::logic_error);
}

TEST(Dispatch, UnknownNamesAreRejectedWithTheNameAsSent) {
    BridgeHarness bridge;
    // Near misses in case, spacing and trailing bytes: matching is exact, without trimming or
    // folding. The last name needs its explicit length of 11, ten letters and a NUL; without it
    // the string would end at the NUL and be the valid name get_ws_url.
    const std::vector<std::string> names{"Pick_file",
                                         "pick_file ",
                                         " get_ws_url",
                                         "GET_WS_URL",
                                         "",
                                         "plugin:dialog|open",
                                         std::string("get_ws_url\0", 11)};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bridge.error(name), "Command " + name + " not found");
    }
    // The lookup fails before anything is handed to the UI executor.
    EXPECT_EQ(bridge.ui().executed(), 0);
}

TEST(Dispatch, SyncCommandsRunOnTheUiExecutorAsyncOnesDoNot) {
    BridgeHarness bridge;
    bridge.ok("get_ws_url");
    EXPECT_EQ(bridge.ui().executed(), 1);
    bridge.call("whip_stop");
    // The count stays at 1 because whip_stop is an async row and its body does not go through the
    // UI executor.
    EXPECT_EQ(bridge.ui().executed(), 1);
}

struct DecodeCase {
    std::string command;
    std::string payload; // JSON text of the argument object
    std::string expected_error;
};

// The instantiation below runs under the prefix BadArguments/, so the plain TEST(Decoding, ...)
// cases further down form a separate suite and do not use this fixture.
class Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, RejectsWithTheExactText) {
    BridgeHarness bridge;
    const auto& c = GetParam();
    EXPECT_EQ(bridge.error(c.command, Json::parse(c.payload)), c.expected_error);
}

// The numeric cases sit just outside each type: 65536 is 2^16, 4294967296 is 2^32 and -1 is below
// zero, and these are reported as invalid values. 18446744073709551616 is 2^64, which fits no
// integer type of the JSON parser; it arrives as a double and is therefore reported as an invalid
// type, printed as 1.8446744073709552e+19. Numbers are not read from strings, nor booleans from 1
// or "true".
INSTANTIATE_TEST_SUITE_P(
    BadArguments, Decoding,
    ::testing::Values(
        DecodeCase{"keyring_get_seed", "{}",
                   "invalid args `userId` for command `keyring_get_seed`: command keyring_get_seed missing "
                   "required key userId"},
        DecodeCase{
            "keyring_store_seed", R"({"envelopeJson":"e"})",
            "invalid args `userId` for command `keyring_store_seed`: command keyring_store_seed missing "
            "required key userId"},
        DecodeCase{"keyring_store_seed", R"({"userId":"u"})",
                   "invalid args `envelopeJson` for command `keyring_store_seed`: command keyring_store_seed "
                   "missing required key envelopeJson"},
        // Decoding stops at the first failing key.
        DecodeCase{
            "keyring_store_seed", R"({"userId":1,"envelopeJson":2})",
            "invalid args `userId` for command `keyring_store_seed`: invalid type: integer `1`, expected a "
            "string"},
        DecodeCase{
            "keyring_get_seed", R"({"userId":null})",
            "invalid args `userId` for command `keyring_get_seed`: invalid type: null, expected a string"},
        DecodeCase{
            "whip_start", R"({"port":65536})",
            "invalid args `port` for command `whip_start`: invalid value: integer `65536`, expected an "
            "unsigned 16-bit integer"},
        DecodeCase{
            "whip_start", R"({"port":70000})",
            "invalid args `port` for command `whip_start`: invalid value: integer `70000`, expected an "
            "unsigned 16-bit integer"},
        DecodeCase{"whip_start", R"({"port":-1})",
                   "invalid args `port` for command `whip_start`: invalid value: integer `-1`, expected an "
                   "unsigned 16-bit integer"},
        DecodeCase{
            "whip_start", R"({"port":2.5})",
            "invalid args `port` for command `whip_start`: invalid type: floating point `2.5`, expected an "
            "unsigned 16-bit integer"},
        DecodeCase{"whip_start", R"({"port":"80"})",
                   "invalid args `port` for command `whip_start`: invalid type: string \"80\", expected an "
                   "unsigned 16-bit integer"},
        DecodeCase{"set_tray_unread", R"({"count":4294967296})",
                   "invalid args `count` for command `set_tray_unread`: invalid value: integer `4294967296`, "
                   "expected an unsigned 32-bit integer"},
        DecodeCase{
            "bg_service_start",
            R"({"backendUrl":"b","sessionCookie":"c","userId":"u","syncIntervalSecs":18446744073709551616})",
            "invalid args `syncIntervalSecs` for command `bg_service_start`: invalid type: floating point "
            "`1.8446744073709552e+19`, expected an unsigned 64-bit integer"},
        DecodeCase{"set_secure_screen", R"({"enabled":"true"})",
                   "invalid args `enabled` for command `set_secure_screen`: invalid type: string \"true\", "
                   "expected a boolean"},
        DecodeCase{
            "set_secure_screen", R"({"enabled":1})",
            "invalid args `enabled` for command `set_secure_screen`: invalid type: integer `1`, expected a "
            "boolean"},
        // A payload that is not an object has no keys.
        DecodeCase{"read_dropped_file", R"(["path"])",
                   "invalid args `path` for command `read_dropped_file`: command read_dropped_file missing "
                   "required key path"},
        DecodeCase{
            "se_unwrap_seed", R"({"userId":"u"})",
            "invalid args `ephemeralPubB64` for command `se_unwrap_seed`: command se_unwrap_seed missing "
            "required key ephemeralPubB64"}));

TEST(Decoding, RawBytesPayloadIsRefusedForCommandsWithArguments) {
    BridgeHarness bridge;
    // The refusal still names the first key the command asks for, but its text differs from that
    // of a missing key, so a caller can tell a wrong payload form from a forgotten argument.
    EXPECT_EQ(
        bridge.error("keyring_get_seed", bridge::RawBytes{{1, 2, 3}}),
        "invalid args `userId` for command `keyring_get_seed`: command keyring_get_seed expected a value for "
        "key userId but the IPC call used a bytes payload");
    // A command without arguments never looks at its payload.
    EXPECT_EQ(bridge.ok("get_secure_screen", bridge::RawBytes{{1}}), "false");
}

TEST(Decoding, OptionalKeysTakeTheirDefaultsAndExtraKeysAreIgnored) {
    BridgeHarness bridge;
    // Covers an absent port, a null one, both ends of the range (0 and 65535), an unknown key and
    // a payload that is null instead of an object.
    for (auto payload :
         {"{}", R"({"port":null})", R"({"port":0})", R"({"port":65535})", R"({"foo":1})", "null"}) {
        SCOPED_TRACE(payload);
        // This text comes from the body of whip_start, so receiving it proves that decoding let
        // the payload through.
        EXPECT_EQ(bridge.error("whip_start", Json::parse(payload)),
                  "WHIP feature not enabled. Build with --features whip");
    }
    EXPECT_EQ(bridge.ok("se_get_security_level", Json::parse(R"({"userId":"u","foo":[1]})")), "-1");
}

TEST(Encoding, Base64MatchesTheStandardAcrossPieces) {
    // RFC 4648, section 10.
    for (const auto& [plain, encoded] :
         std::vector<std::pair<std::string, std::string>>{{"", ""},
                                                          {"f", "Zg=="},
                                                          {"fo", "Zm8="},
                                                          {"foo", "Zm9v"},
                                                          {"foob", "Zm9vYg=="},
                                                          {"fooba", "Zm9vYmE="},
                                                          {"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(bridge::encode_base64(
                      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())),
                  encoded);
    }
    // Large inputs are encoded in pieces; the text must read as one encoding of the whole.
    const auto reference = [](const std::vector<std::uint8_t>& bytes) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            // Packs up to three bytes into 24 bits, with absent ones as zero. For "foo" n is
            // 0x666f6f, which splits into 25, 38, 61 and 47, the letters Z, m, 9 and v.
            const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                                    (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (i + 2 < bytes.size() ? bytes[i + 2] : 0);
            out += kAlphabet[(n >> 18) & 63];
            out += kAlphabet[(n >> 12) & 63];
            // A missing second byte gives two padding signs and a missing third gives one, so "f"
            // ends in "==" and "fo" in "=".
            out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
            out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
        }
        return out;
    };
    // The sizes leave 2, 0, 2 and 1 bytes after the last full group of three, so the texts end
    // with one, no, one and two padding signs. A piece cut at a length not divisible by three
    // would put padding in the middle of the text.
    for (const std::size_t size : {(std::size_t{3} << 20) - 1, std::size_t{3} << 20,
                                   (std::size_t{3} << 20) + 2, (std::size_t{6} << 20) + 1}) {
        std::vector<std::uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The product alone repeats every 256 bytes. Mixing in i >> 9 changes the pattern at
            // each 512-byte step and stretches the period to 131072 bytes.
            bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
        }
        // Prints the size on failure, which identifies the case.
        EXPECT_EQ(bridge::encode_base64(bytes), reference(bytes)) << size;
    }
}

TEST(Encoding, TextIsEscapedAsAJsonString) {
    // The quote, the backslash and the newline are escaped, while the two-byte character passes
    // through as it is.
    EXPECT_EQ(bridge::encode_string("a\"b\\c\n\u00e9"), "\"a\\\"b\\\\c\\n\u00e9\"");
    EXPECT_EQ(bridge::encode_string(std::string("\0\x1f", 2)), "\"\\u0000\\u001f\"");
    // Bytes that are not UTF-8 (a file name, say) are carried with replacement characters.
    EXPECT_EQ(bridge::encode_string("a\xff\xc3"), "\"a\ufffd\ufffd\"");
}

TEST(Responder, AnswersExactlyOnceAndRejectsWhenDropped) {
    std::vector<bridge::Answer> answers;
    {
        bridge::Responder responder([&](bridge::Answer a) { answers.push_back(std::move(a)); });
        // The first answer wins: the rejection that follows is ignored and does not reach the
        // callback.
        responder.resolve_json("1");
        responder.reject("late");
        EXPECT_TRUE(responder.answered());
    }
    {
        // Bytes stay bytes; their JSON form is the array of numbers.
        bridge::Responder bytes([&](bridge::Answer a) { answers.push_back(std::move(a)); });
        bytes.resolve_bytes({0, 255});
    }
    {
        bridge::Responder dropped([&](bridge::Answer a) { answers.push_back(std::move(a)); });
        // Two objects are destroyed at the end of this block but one answer is expected. The move
        // has to take the duty to answer along, leaving the source silent.
        bridge::Responder moved = std::move(dropped);
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].ok);
    EXPECT_EQ(answers[0].json, "1");
    EXPECT_TRUE(answers[1].ok);
    EXPECT_EQ(answers[1].bytes, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(answers[1].json_text(), "[0,255]");
    // Removes the bytes answer, so index 1 now refers to the answer of the dropped responder.
    answers.erase(answers.begin() + 1);
    EXPECT_FALSE(answers[1].ok);
    EXPECT_EQ(answers[1].json, bridge::encode_string(bridge::kDroppedText));
}

TEST(Dispatch, ConcurrentAsyncCallsAreEachAnsweredOnce) {
    BridgeHarness bridge;
    std::atomic<int> answered{0};
    std::atomic<int> duplicate{0};
    constexpr int kCalls = 200;
    // Built on the harness's executor and runtime, and declared after the harness so that it is
    // destroyed before them.
    bridge::Dispatcher dispatcher(commands::make_registry(), bridge.ui(), bridge.runtime());
    std::promise<void> all;
    for (int i = 0; i < kCalls; ++i) {
        // One flag per call, shared with the callback by value because the callback may run after
        // this loop step has ended.
        auto seen = std::make_shared<std::atomic<bool>>(false);
        dispatcher.dispatch(bridge::Call{"whip_stop", Json::object(),
                                         bridge::Responder([&, seen](bridge::Answer) {
                                             // exchange returns the previous value, so a second
                                             // answer to the same call finds true and is counted
                                             // as a duplicate.
                                             if (seen->exchange(true)) {
                                                 ++duplicate;
                                             }
                                             // Only one increment can yield 200, whichever thread
                                             // performs it, so set_value runs once; a second call
                                             // to it would throw.
                                             if (++answered == kCalls) {
                                                 all.set_value();
                                             }
                                         }),
                                         nullptr});
    }
    // The time limit turns a lost answer into a failed test instead of a hang.
    ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(duplicate.load(), 0);
}

} // namespace
} // namespace tessalune

namespace tessalune {
namespace {

TEST(Dispatch, HandoffBodiesAnswerLaterAndAnswerEvenWhenTheirWorkIsLost) {
    testing::InlineUiExecutor ui;
    runtime::Runtime runtime{1, 1};
    auto registry = std::make_shared<bridge::CommandRegistry>();
    // Keeps the reply functions alive after the body has returned, which is what allows a later
    // answer.
    std::vector<bridge::ReplyFn> parked;
    registry->bind_handoff("keyring_get_seed",
                           [&](bridge::Args args, bridge::CallContext, bridge::ReplyFn answer) {
                               if (args.text("userId") == "lost") {
                                   return; // the work is dropped together with its answer
                               }
                               parked.push_back(std::move(answer));
                           });
    bridge::Dispatcher dispatcher(registry, ui, runtime);
    std::vector<bridge::Answer> answers;
    const auto call = [&](std::string user) {
        dispatcher.dispatch(bridge::Call{"keyring_get_seed", Json{{"userId", user}},
                                         bridge::Responder([&](bridge::Answer a) { answers.push_back(a); }),
                                         nullptr});
    };
    call("kept");
    // Returning from a handoff body is not an answer: the call stays open for as long as its reply
    // function lives.
    EXPECT_TRUE(answers.empty());
    parked.front()(bridge::reply_text("envelope"));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json, "\"envelope\"");
    // The body returns without storing the reply function, so its destruction is what rejects the
    // call.
    call("lost");
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].json, bridge::encode_string(bridge::kDroppedText));
    // One run for each call's body. The later reply to the first call adds none.
    EXPECT_EQ(ui.executed(), 2);
}

} // namespace
} // namespace tessalune
