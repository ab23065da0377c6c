#include "net/http_client.hpp"
#include "net/status_text.hpp"
#include "runtime/runtime.hpp"
#include "support/conditions.hpp"
#include "support/test_http_server.hpp"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::net::HttpClient;
using tessalune::net::HttpRequest;
using tessalune::net::HttpResult;
using tessalune::runtime::Runtime;
using tessalune::testing::TestHttpServer;

asio::awaitable<void> fetch_into(HttpClient& client, HttpRequest request, std::promise<HttpResult>& out,
                                 tessalune::net::BodyStream stream = {}) {
    if (stream.sink) {
        HttpResult result = co_await client.get(request, std::move(stream));
        out.set_value(std::move(result));
    } else {
        HttpResult result = co_await client.get(request);
        out.set_value(std::move(result));
    }
}

class HttpClientTest : public ::testing::Test {
protected:
    HttpResult fetch(HttpClient& client, HttpRequest request, tessalune::net::BodyStream stream = {}) {
        std::promise<HttpResult> promise;
        auto future = promise.get_future();
        m_runtime.spawn(fetch_into(client, std::move(request), promise, std::move(stream)));
        if (future.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("the request did not complete");
        }
        return future.get();
    }

    HttpResult fetch(HttpClient& client, std::string url, tessalune::net::BodyStream stream = {}) {
        return fetch(client, HttpRequest{std::move(url), {}}, std::move(stream));
    }

    Runtime m_runtime{2, 1};
    TestHttpServer m_server;
};

TEST_F(HttpClientTest, ReturnsStatusAndBodyAndSendsTheRequestHeaders) {
    m_server.route("/data", 201, R"({"a":1})");
    HttpClient client;
    const auto result =
        fetch(client, HttpRequest{m_server.url() + "/data", {{"Cookie", "session=s1"}, {"X-Empty", ""}}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(result->body, R"({"a":1})");
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/data");
    EXPECT_EQ(requests[0].header("Cookie"), "session=s1");
    EXPECT_TRUE(requests[0].has_header("X-Empty"));
}

TEST_F(HttpClientTest, NonSuccessStatusesAreResponsesNotFailures) {
    m_server.route("/gone", 503, "down");
    HttpClient client;
    const auto result = fetch(client, m_server.url() + "/gone");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(fetch(client, m_server.url() + "/unrouted")->status, 404);
}

TEST_F(HttpClientTest, OneClientReusesItsConnectionAndFreshClientsDoNot) {
    m_server.route("/a", 200, "1");
    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(fetch(client, m_server.url() + "/a").has_value());
    }
    EXPECT_EQ(m_server.connections_accepted(), 1);
    EXPECT_EQ(client.connections_opened(), 1);
    {
        HttpClient other;
        ASSERT_TRUE(fetch(other, m_server.url() + "/a").has_value());
    }
    EXPECT_EQ(m_server.connections_accepted(), 2);
}

TEST_F(HttpClientTest, FailuresAreCurlsOneLineDescriptions) {
    m_server.route("/slow", 200, "late", 5s);
    m_server.route("/big", 200, std::string(4096, 'x'));
    struct Case {
        std::string name;
        std::string url;
        HttpClient::Options options;
        std::string expected_part;
    };
    HttpClient::Options short_timeout;
    short_timeout.timeout = 200ms;
    HttpClient::Options small_body;
    small_body.max_body_bytes = 1024;
    const Case cases[] = {
        {"nothing listening", tessalune::testing::unused_local_url() + "/health", {}, "onnect"},
        {"not a URL", "not a url at all", {}, ""},
        {"empty URL", "", {}, ""},
        {"not the web", "file:///etc/hostname", {}, "rotocol"},
        {"timeout", m_server.url() + "/slow", short_timeout, "timed out"},
        {"body too large", m_server.url() + "/big", small_body, "larger than 1024 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(c.options);
        const auto result = fetch(client, c.url);
        ASSERT_FALSE(result.has_value());
        EXPECT_FALSE(result.error().empty());
        EXPECT_EQ(result.error().find('\n'), std::string::npos);
        EXPECT_NE(result.error().find(c.expected_part), std::string::npos) << result.error();
    }
}

TEST_F(HttpClientTest, ASinkReceivesA2xxBodyInPiecesBeyondTheBodyLimit) {
    std::string big(std::size_t{1} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i % 253);
    }
    m_server.route("/file", 200, big);
    m_server.route("/missing", 404, "not here");
    HttpClient::Options small_body;
    small_body.max_body_bytes = 1024;
    HttpClient client(small_body);
    // The sink and progress run on the driver thread, one after the other.
    std::string received;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    tessalune::net::BodyStream stream;
    stream.sink = [&](std::string_view piece) {
        received.append(piece);
        return true;
    };
    stream.on_progress = [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    auto result = fetch(client, m_server.url() + "/file", stream);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_TRUE(result->body.empty());
    EXPECT_TRUE(received == big);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::pair(std::uint64_t{big.size()}, std::uint64_t{big.size()}));

    // Another status keeps its body as a normal response and never reaches the sink.
    received.clear();
    result = fetch(client, m_server.url() + "/missing", stream);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->status, 404);
    EXPECT_EQ(result->body, "not here");
    EXPECT_TRUE(received.empty());

    // A sink that refuses ends the transfer as a failure.
    stream.sink = [](std::string_view) { return false; };
    result = fetch(client, m_server.url() + "/file", stream);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "the response body was refused by its receiver");
}

TEST_F(HttpClientTest, HeadersWithControlCharactersAreRefusedUnsentAndUnechoed) {
    const std::string values[] = {"abc\r\nX-Injected: 1", std::string("a\0b", 3), "tab\there", "del\x7f"};
    HttpClient client;
    for (const auto& value : values) {
        const auto result =
            fetch(client, HttpRequest{m_server.url() + "/h", {{"Cookie", "session=" + value}}});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the value of the Cookie header contains a control character");
    }
    const auto bad_name = fetch(client, HttpRequest{m_server.url() + "/h", {{"X-A\r\nB", "v"}}});
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(m_server.requests().size(), 0U);
    EXPECT_EQ(m_server.connections_accepted(), 0);
}

TEST_F(HttpClientTest, CancellingTheTaskAbandonsTheTransferAtOnce) {
    m_server.route("/hang", 200, "never", 60s);
    HttpClient client;
    std::promise<HttpResult> promise;
    const auto task = m_runtime.spawn(fetch_into(client, HttpRequest{m_server.url() + "/hang", {}}, promise));
    ASSERT_TRUE(m_server.wait_for_count("/hang", 1));
    task.cancel();
    // Far shorter than the server's delay: the task must not wait for the response.
    ASSERT_TRUE(tessalune::testing::wait_until([&] { return task.is_finished(); }));
    EXPECT_EQ(promise.get_future().wait_for(0s), std::future_status::timeout)
        << "the task went on after the cancel";
    // The connection of the abandoned transfer is closed, and the client still works.
    EXPECT_TRUE(m_server.wait_for_closed(1));
    m_server.route("/after", 200, "ok");
    const auto after = fetch(client, m_server.url() + "/after");
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->body, "ok");
}

TEST(ReasonPhrase, StandardCodesHaveTheirPhrasesAndTheRestAreUnknown) {
    using tessalune::net::reason_phrase;
    const std::pair<long, std::string_view> cases[] = {
        {200, "OK"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {404, "Not Found"},
        {418, "I'm a teapot"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
        {511, "Network Authentication Required"},
        {0, "<unknown status code>"},
        {299, "<unknown status code>"},
        {306, "<unknown status code>"},
        {599, "<unknown status code>"},
        {1000, "<unknown status code>"},
        {-1, "<unknown status code>"},
    };
    for (const auto& [status, phrase] : cases) {
        EXPECT_EQ(reason_phrase(status), phrase) << status;
    }
}

} // namespace
