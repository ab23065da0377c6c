#include "support/bridge_harness.hpp"
#include "support/conditions.hpp"
#include "support/test_http_server.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using tessalune::testing::BridgeHarness;
using tessalune::testing::TestHttpServer;

// Sets the command backend URL for one scope, restoring what was there.
class BackendUrl {
public:
    explicit BackendUrl(const std::string& value) : m_env("TESSALUNE_BACKEND_URL", value) {}

private:
    tessalune::testing::ScopedEnv m_env;
};

TEST(CheckBackendHealth, TrueOnlyFor2xxAndTheUrlIsReadAtEachCall) {
    TestHttpServer server;
    BridgeHarness bridge;
    const std::pair<int, std::string> cases[] = {
        {200, "true"}, {204, "true"}, {299, "true"}, {301, "false"}, {404, "false"}, {503, "false"},
    };
    BackendUrl url(server.url());
    for (const auto& [status, expected] : cases) {
        server.route("/health", status, "{}");
        EXPECT_EQ(bridge.ok("check_backend_health", tessalune::Json{{"ignored", true}}), expected) << status;
    }
    // The variable is read again at each call; "/health" is appended as text.
    BackendUrl slash(server.url() + "/");
    EXPECT_EQ(bridge.ok("check_backend_health"), "false");
    EXPECT_EQ(server.paths().back(), "//health");
    for (const auto& request : server.requests()) {
        EXPECT_FALSE(request.has_header("Cookie"));
    }
}

TEST(CheckBackendHealth, OnlyTheStatusIsReadNeverTheBody) {
    // A healthy backend that answers with a body beyond any response limit is still healthy.
    TestHttpServer server;
    BridgeHarness bridge;
    BackendUrl url(server.url());
    server.route("/health", 200, std::string(std::size_t{20} << 20, 'x'));
    EXPECT_EQ(bridge.ok("check_backend_health"), "true");
    server.route("/health", 503, std::string(std::size_t{20} << 20, 'x'));
    EXPECT_EQ(bridge.ok("check_backend_health"), "false");
}

TEST(CheckBackendHealth, NoResponseIsTheUnreachableError) {
    BridgeHarness bridge;
    const std::string urls[] = {tessalune::testing::unused_local_url(), "not a url", "", "file:///etc"};
    for (const auto& value : urls) {
        BackendUrl url(value);
        const auto error = bridge.error("check_backend_health");
        EXPECT_EQ(error.rfind("Backend unreachable: ", 0), 0U) << value << ": " << error;
        EXPECT_GT(error.size(), std::string("Backend unreachable: ").size());
    }
}

} // namespace
