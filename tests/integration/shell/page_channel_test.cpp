// The native end of the page channel on its own, in a real web view without the window around
// it: the bound on the events it holds while no front end shows, and what it answers to messages
// the gate refuses (and to whom it answers nothing).
#include "bridge/page_gate.hpp"
#include "integration/shell/web_view.hpp"
#include "shell/page_channel.hpp"
#include "unit/support/fake_app_handle.hpp"
#include "unit/support/test_http_server.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace tessalune::shell {
namespace {

// Small bounds, so an oversized message is quick to make and to carry.
constexpr bridge::GateLimits kLimits{.max_sealed_bytes = 1024, .max_message_text = 64 * 1024};

// The front end's document: it listens to "tick" events and keeps their payloads.
constexpr const char* kListeningPage = R"(<!doctype html><script>
window.got = [];
window.__TESSALUNE__.event.listen("tick", (e) => window.got.push(e.payload));
</script>)";

class PageChannelTest : public testing::WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        m_channel = std::make_unique<PageChannel>(
            m_view, m_content.get(), m_front_end, m_app,
            [this](std::string location, bridge::Call call) {
                m_calls.push_back(location);
                call.responder.reject("not in this test");
            },
            kLimits);
    }

    void TearDown() override {
        m_channel.reset();
        WebViewTest::TearDown();
    }

    // Posts a message to the native handler from the bridge's own world, as the bridge does, and
    // returns the reply text; "no answer" when the channel answers nothing. A second message
    // that is always answered follows as the marker: messages are taken in order, so once its
    // answer is back the first one has had every chance to be answered.
    std::string post(const std::string& location, const std::string& message) {
        const std::string body =
            R"(
            const post = (m) => window.webkit.messageHandlers.tessalune.postMessage(m);
            let first = "no answer";
            post({url: )" +
            nlohmann::json(location).dump() + R"(, message: )" + message +
            R"(}).then((v) => { if (v !== undefined && v !== null) first = v; }, () => {});
            await post({url: location.href, message: {callback: 9001, error: 9002}});
            await null;
            return first;)";
        return run_function(body, kBridgeWorld);
    }

    std::vector<int> received() {
        const auto got = nlohmann::json::parse(evaluate("window.got"));
        return got.get<std::vector<int>>();
    }

    // The front end is served here when a test needs it served; other tests show their own html
    // at its address.
    tessalune::testing::TestHttpServer m_server;
    const std::string m_front_end = m_server.url() + "/";
    std::shared_ptr<tessalune::testing::FakeAppHandle> m_app =
        std::make_shared<tessalune::testing::FakeAppHandle>();
    std::unique_ptr<PageChannel> m_channel;
    std::vector<std::string> m_calls;
};

TEST_F(PageChannelTest, EventsWaitForTheFrontEndAndOnlyTheNewestAreKept) {
    load_html(kListeningPage, m_front_end);
    const int emitted = PageChannel::kMaxPendingEvents + 44;
    for (int i = 0; i < emitted; ++i) {
        m_channel->emit("tick", i);
    }
    // Not delivered to a document that is not the front end's, nor before one commits.
    EXPECT_FALSE(m_channel->begin_document("http://127.0.0.1:10/"));
    EXPECT_TRUE(received().empty());

    ASSERT_TRUE(m_channel->begin_document(m_front_end));
    ASSERT_TRUE(iterate_until([&] { return received().size() >= PageChannel::kMaxPendingEvents; }));
    const auto got = received();
    ASSERT_EQ(got.size(), PageChannel::kMaxPendingEvents);
    EXPECT_EQ(got.front(), emitted - static_cast<int>(PageChannel::kMaxPendingEvents));
    EXPECT_EQ(got.back(), emitted - 1);

    // While the front end shows, an event goes at once; once its document has ended, events
    // wait again for the next one.
    m_channel->emit("tick", -1);
    ASSERT_TRUE(iterate_until([&] { return received().size() == PageChannel::kMaxPendingEvents + 1; }));
    m_channel->end_document();
    m_channel->emit("tick", -2);
    load_html(kListeningPage, m_front_end);
    ASSERT_TRUE(m_channel->begin_document(m_front_end));
    ASSERT_TRUE(iterate_until([&] { return received() == std::vector<int>{-2}; }));
}

// What a close waits for: the events on their way, not those held for a front end to come. The
// listener reports each event with a synchronous request, so the server has it before the
// listener returns.
TEST_F(PageChannelTest, WhenDeliveredWaitsForTheEventsOnTheirWayOnly) {
    m_server.route("/", {.body = R"(<!doctype html><script>
        window.__TESSALUNE__.event.listen("tick", (e) => {
            const request = new XMLHttpRequest();
            request.open("POST", "/tick", false);
            request.send(String(e.payload));
        });
        </script>)",
                         .content_type = "text/html"});
    m_server.route("/tick", 200, "");

    int done = 0;
    m_channel->emit("tick", 1);
    m_channel->when_delivered([&] { ++done; });
    EXPECT_EQ(done, 1) << "an event held for a front end is not on its way";

    webkit_web_view_load_uri(m_view, m_front_end.c_str());
    ASSERT_TRUE(iterate_until([&] { return uri() == m_front_end && settled(); }));
    ASSERT_TRUE(m_channel->begin_document(m_front_end));
    m_channel->emit("tick", 2);
    std::size_t reported_when_done = 0;
    m_channel->when_delivered([&] {
        ++done;
        reported_when_done = m_server.count("/tick");
    });
    EXPECT_EQ(done, 1);
    ASSERT_TRUE(iterate_until([&] { return done == 2; }));
    EXPECT_EQ(reported_when_done, 2U);

    // A channel that goes first never calls back.
    m_channel->emit("tick", 3);
    m_channel->when_delivered([&] { ++done; });
    m_channel.reset();
    ASSERT_TRUE(m_server.wait_for_count("/tick", 3));
    load_html("<!doctype html><p>next</p>", m_front_end);
    EXPECT_EQ(done, 2);
}

TEST_F(PageChannelTest, RefusalsAreAnsweredOnlyToTheFrontEndAndNothingReachesTheCommands) {
    load_html("<!doctype html><p>front end</p>", m_front_end);
    ASSERT_TRUE(m_channel->begin_document(m_front_end));
    // An array this long is refused by its length alone, before anything is converted. Its
    // JSON is longer than the gate takes as text, so the gate would refuse it unread, with no
    // identifiers to answer: only the refusal before the gate answers the call.
    const std::size_t elements = kLimits.max_message_text;
    static_assert(kLimits.max_message_text > kLimits.max_sealed_bytes + bridge::kIsolationTagSize);
    const std::string oversized =
        "{callback: 1, error: 2, payload: {payload: new Array(" + std::to_string(elements) + ").fill(0)}}";
    const auto refused = [](int callback, int error, bridge::Refusal reason) {
        return nlohmann::json{
            {"callback", callback}, {"error", error}, {"ok", false}, {"value", bridge::refusal_text(reason)}}
            .dump();
    };
    struct Case {
        const char* what;
        std::string location;
        std::string message;
        std::string answer;
    };
    for (
        const auto& [what, location, message, answer] : std::vector<Case>{
            {"oversized, from the front end", m_front_end, oversized,
             refused(1, 2, bridge::Refusal::TooLarge)},
            {"oversized, from elsewhere", "http://127.0.0.1:10/", oversized, "no answer"},
            {"not sealed for this document", m_front_end,
             R"({cmd: "get_backend_url", callback: 3, error: 4, payload: {nonce: [1,2,3,4,5,6,7,8,9,10,11,12],
                 payload: [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17], contentType: "application/json"}})",
             refused(3, 4, bridge::Refusal::Unauthentic)},
            {"malformed, from the front end", m_front_end, "{callback: 5, error: 6}",
             refused(5, 6, bridge::Refusal::Malformed)},
            {"malformed, from elsewhere", "https://elsewhere.example/", "{callback: 5, error: 6}",
             "no answer"},
            {"without the page's identifiers", m_front_end, "{cmd: 1}", "no answer"},
        }) {
        SCOPED_TRACE(what);
        const auto reply = post(location, message);
        if (answer == "no answer") {
            EXPECT_EQ(reply, answer);
        } else {
            EXPECT_EQ(nlohmann::json::parse(reply).dump(), answer);
        }
    }
    EXPECT_TRUE(m_calls.empty());
}

} // namespace
} // namespace tessalune::shell
