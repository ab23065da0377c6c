#include "net/desktop_proxy_chooser.hpp"
#include "net/http_client.hpp"
#include "net/proxy_route.hpp"
#include "net/settings_proxy_chooser.hpp"
#include "runtime/runtime.hpp"
#include "support/conditions.hpp"
#include "support/gobject_ptr.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_peer.hpp"
#include "support/test_http_server.hpp"

#include <chrono>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::net::DesktopProxyChooser;
using tessalune::net::HttpClient;
using tessalune::net::HttpRequest;
using tessalune::net::HttpResult;
using tessalune::net::ProxyRoute;
using tessalune::net::route_from_proxy_uri;
using tessalune::runtime::BlockingClass;
using tessalune::runtime::Runtime;
using tessalune::testing::ProxyPeer;
using tessalune::testing::ScopedEnv;
using tessalune::testing::TestHttpServer;

TEST(ProxyRoute, EachResolverAnswerBecomesOneCurlRouteAndNamesAreLeftToSocksProxies) {
    struct Case {
        std::string answer;
        std::string url;
        std::string shown;
    };
    const Case cases[] = {
        {"direct://", "", ""},
        {"http://proxy.example:3128", "http://proxy.example:3128", "http://proxy.example:3128"},
        {"https://proxy.example:8443", "https://proxy.example:8443", "https://proxy.example:8443"},
        // GLib's "any SOCKS" and the versions that would resolve names here become the forms that
        // leave names to the proxy.
        {"socks://127.0.0.1:1080", "socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
        {"socks5://tor.example:9050", "socks5h://tor.example:9050", "socks5h://tor.example:9050"},
        {"SOCKS5H://tor.example:9050", "socks5h://tor.example:9050", "socks5h://tor.example:9050"},
        {"socks4://10.0.0.1:1080", "socks4a://10.0.0.1:1080", "socks4a://10.0.0.1:1080"},
        {"socks4a://10.0.0.1:1080", "socks4a://10.0.0.1:1080", "socks4a://10.0.0.1:1080"},
        {"socks5://[::1]:1080", "socks5h://[::1]:1080", "socks5h://[::1]:1080"},
        // Credentials reach curl still escaped, and never the shown form.
        {"http://us%20er:p%40ss%3Aw@127.0.0.1:3128", "http://us%20er:p%40ss%3Aw@127.0.0.1:3128",
         "http://127.0.0.1:3128"},
        {"socks5://user:secret@127.0.0.1:1080", "socks5h://user:secret@127.0.0.1:1080",
         "socks5h://127.0.0.1:1080"},
        // No port: the one the scheme is known by.
        {"http://proxy.example", "http://proxy.example:80", "http://proxy.example:80"},
        {"socks://proxy.example", "socks5h://proxy.example:1080", "socks5h://proxy.example:1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto route = route_from_proxy_uri(c.answer);
        ASSERT_TRUE(route.has_value()) << route.error();
        EXPECT_EQ(*route, (ProxyRoute{c.url, c.shown}));
    }
}

TEST(ProxyRoute, AnAnswerOfAnotherKindIsAnErrorThatRepeatsNoCredentials) {
    const std::pair<std::string, std::string> cases[] = {
        // What GNOME's resolver answers in PAC mode when its helper cannot start.
        {"use-proxy:", "unsupported kind (use-proxy)"},
        {"ftp://user:secret@proxy.example:21", "unsupported kind (ftp)"},
        {"", "not a proxy address"},
        {"secret", "not a proxy address"},
        {"http://user:secret@", "http proxy address cannot be read"},
        {"socks5://user:secret@[::1", "socks5 proxy address cannot be read"},
    };
    for (const auto& [answer, expected] : cases) {
        SCOPED_TRACE(answer);
        const auto route = route_from_proxy_uri(answer);
        ASSERT_FALSE(route.has_value());
        EXPECT_NE(route.error().find(expected), std::string::npos) << route.error();
        EXPECT_EQ(route.error().find("secret"), std::string::npos) << route.error();
    }
}

// A resolver that gives the same answers for every URL, as a PAC script's "PROXY a; DIRECT"
// does, or fails when it has none; or one that waits until its lookup is cancelled, as a PAC
// script that never ends. Registered by hand: GLib's type macros are C casts.
struct ListedResolver {
    GObject parent;
    char** answers;
    gboolean blocks;
    // 1 while a lookup waits, 2 once it was cancelled.
    gint waiting;
};

char** listed_lookup(GProxyResolver* resolver, const char*, GCancellable* cancellable, GError** error) {
    auto* self = reinterpret_cast<ListedResolver*>(resolver);
    if (self->blocks && cancellable != nullptr) {
        g_atomic_int_set(&self->waiting, 1);
        GPollFD cancelled;
        g_cancellable_make_pollfd(cancellable, &cancelled);
        g_poll(&cancelled, 1, -1);
        g_cancellable_release_fd(cancellable);
        g_atomic_int_set(&self->waiting, 2);
        g_cancellable_set_error_if_cancelled(cancellable, error);
        return nullptr;
    }
    if (self->answers == nullptr) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the PAC script failed");
        return nullptr;
    }
    return g_strdupv(self->answers);
}

void listed_finalize(GObject* object) {
    g_strfreev(reinterpret_cast<ListedResolver*>(object)->answers);
    static_cast<GObjectClass*>(g_type_class_peek(g_object_get_type()))->finalize(object);
}

GType listed_resolver_type() {
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(
            g_object_get_type(), "TessaluneTestListedResolver", sizeof(GObjectClass),
            [](gpointer klass, gpointer) { static_cast<GObjectClass*>(klass)->finalize = listed_finalize; },
            sizeof(ListedResolver), nullptr, GTypeFlags{});
        const GInterfaceInfo resolver{[](gpointer iface, gpointer) {
                                          static_cast<GProxyResolverInterface*>(iface)->lookup =
                                              listed_lookup;
                                      },
                                      nullptr, nullptr};
        g_type_add_interface_static(registered, g_proxy_resolver_get_type(), &resolver);
        return registered;
    }();
    return type;
}

// Between lookups only: the test waits for each request before it changes the answers.
void set_answers(GProxyResolver* resolver, const std::optional<std::vector<std::string>>& answers) {
    auto* self = reinterpret_cast<ListedResolver*>(resolver);
    g_strfreev(std::exchange(self->answers, nullptr));
    if (answers) {
        self->answers = g_new0(char*, answers->size() + 1);
        for (std::size_t i = 0; i < answers->size(); ++i) {
            self->answers[i] = g_strdup((*answers)[i].c_str());
        }
    }
}

tessalune::GObjectPtr<GProxyResolver> listed_resolver(const std::optional<std::vector<std::string>>& answers,
                                                      bool blocks = false) {
    auto* self = static_cast<ListedResolver*>(g_object_new(listed_resolver_type(), nullptr));
    self->blocks = blocks ? TRUE : FALSE;
    auto resolver = tessalune::adopt(reinterpret_cast<GProxyResolver*>(self));
    set_answers(resolver.get(), answers);
    return resolver;
}

tessalune::GObjectPtr<GProxyResolver> simple_resolver(const std::string& proxy) {
    return tessalune::adopt(g_simple_proxy_resolver_new(proxy.c_str(), nullptr));
}

asio::awaitable<void> fetch_via(HttpClient& client, std::string url, std::promise<HttpResult>& out) {
    // Named, not a temporary: g++ 12 can destroy temporaries of a co_await expression twice.
    const HttpRequest request{std::move(url), {}};
    HttpResult result = co_await client.get(request);
    out.set_value(std::move(result));
}

// The HTTP client against real proxies, with the route chosen by a real GLib resolver asked on
// the runtime's lookup pool, as the desktop's is.
class ProxiedClientTest : public ::testing::Test {
protected:
    std::shared_ptr<const DesktopProxyChooser> through(GProxyResolver* resolver) {
        return std::make_shared<const DesktopProxyChooser>(
            resolver, m_runtime.blocking_executor(BlockingClass::Lookup));
    }

    HttpResult fetch(GProxyResolver* resolver, std::string url) {
        HttpClient client(HttpClient::Options{}, through(resolver));
        return fetch(client, std::move(url));
    }

    HttpResult fetch(HttpClient& client, std::string url) {
        std::promise<HttpResult> promise;
        auto future = promise.get_future();
        m_runtime.spawn(fetch_via(client, std::move(url), promise));
        if (future.wait_for(20s) != std::future_status::ready) {
            throw std::runtime_error("the request did not complete");
        }
        return future.get();
    }

    std::string local(std::string_view host, std::string_view path) const {
        return "http://" + std::string(host) + ":" + std::to_string(m_server.port()) + std::string(path);
    }

    Runtime m_runtime{2, 1};
    TestHttpServer m_server;
};

TEST_F(ProxiedClientTest, RequestsGoThroughTheChosenHttpOrSocksProxy) {
    m_server.route("/via-http", 200, "h");
    m_server.route("/via-socks", 200, "s");
    ProxyPeer http(ProxyPeer::Kind::Http);
    ProxyPeer socks(ProxyPeer::Kind::Socks5);

    auto result = fetch(simple_resolver("http://127.0.0.1:" + std::to_string(http.port())).get(),
                        local("127.0.0.1", "/via-http"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body, "h");
    ASSERT_EQ(m_server.requests().size(), 1U);
    EXPECT_NE(m_server.requests()[0].header("Via").find("tinyproxy"), std::string::npos);
    EXPECT_NE(http.log().find("GET " + local("127.0.0.1", "/via-http")), std::string::npos) << http.log();

    // A SOCKS proxy as the desktop's settings give it ("socks://", which GLib answers as
    // "socks5://"): the proxy is handed the host name and resolves it itself.
    result = fetch(simple_resolver("socks://127.0.0.1:" + std::to_string(socks.port())).get(),
                   local("localhost", "/via-socks"));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body, "s");
    const std::string target = "connected to localhost:" + std::to_string(m_server.port());
    EXPECT_NE(socks.log().find(target), std::string::npos) << socks.log();
}

// The user's own setting in the settings file: what a manual proxy becomes, and the routes the
// chooser gives for each mode, through real proxies.
TEST(ManualProxy, TheSettingBecomesAProxyUriOnlyWhenItIsWhole) {
    using tessalune::settings::ProxyMode;
    using tessalune::settings::ProxySetting;
    using tessalune::settings::ProxyType;
    const struct {
        ProxySetting setting;
        std::optional<std::string> uri;
    } cases[] = {
        {{ProxyMode::Manual, ProxyType::Http, "proxy.example", 3128}, "http://proxy.example:3128"},
        {{ProxyMode::Manual, ProxyType::Socks5, "127.0.0.1", 9050}, "socks5://127.0.0.1:9050"},
        {{ProxyMode::Manual, ProxyType::Socks5, "::1", 1080}, "socks5://[::1]:1080"},
        {{ProxyMode::Manual, ProxyType::Http, "", 3128}, std::nullopt},
        {{ProxyMode::Manual, ProxyType::Http, "proxy.example", 0}, std::nullopt},
        // Characters that would make the URI say something else: credentials, a path, a port.
        {{ProxyMode::Manual, ProxyType::Http, "user@evil.example", 80}, std::nullopt},
        {{ProxyMode::Manual, ProxyType::Http, "evil.example/x", 80}, std::nullopt},
        {{ProxyMode::Manual, ProxyType::Http, "evil.example:1", 80}, std::nullopt},
        {{ProxyMode::Manual, ProxyType::Http, "a b", 80}, std::nullopt},
        {{ProxyMode::Desktop, ProxyType::Http, "proxy.example", 3128}, std::nullopt},
        {{ProxyMode::None, ProxyType::Http, "proxy.example", 3128}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting.host);
        EXPECT_EQ(tessalune::net::manual_proxy_uri(c.setting), c.uri);
    }
}

TEST_F(ProxiedClientTest, TheSettingChoosesNoneAManualProxyOrTheDesktops) {
    using tessalune::settings::ProxyMode;
    using tessalune::settings::ProxySetting;
    using tessalune::settings::ProxyType;
    m_server.route("/x", 200, "x");
    ProxyPeer socks(ProxyPeer::Kind::Socks5);
    ProxyPeer desktop(ProxyPeer::Kind::Http);
    ProxySetting setting;
    auto chooser = std::make_shared<const tessalune::net::SettingsProxyChooser>(
        [&] { return setting; },
        through(simple_resolver("http://127.0.0.1:" + std::to_string(desktop.port())).get()));
    HttpClient client(HttpClient::Options{}, chooser);

    // The desktop's: its proxy.
    ASSERT_TRUE(fetch(client, local("127.0.0.1", "/x")).has_value());
    EXPECT_NE(m_server.requests().back().header("Via").find("tinyproxy"), std::string::npos);
    // None: straight to the server, whatever the desktop says.
    setting.mode = ProxyMode::None;
    ASSERT_TRUE(fetch(client, local("127.0.0.1", "/x")).has_value());
    EXPECT_EQ(m_server.requests().back().header("Via"), "");
    // Manual SOCKS5: the proxy is handed the host name.
    setting = ProxySetting{ProxyMode::Manual, ProxyType::Socks5, "127.0.0.1", socks.port()};
    ASSERT_TRUE(fetch(client, local("localhost", "/x")).has_value());
    EXPECT_NE(socks.log().find("connected to localhost:" + std::to_string(m_server.port())),
              std::string::npos)
        << socks.log();
    // A manual setting that names no usable proxy is an error, never a direct connection.
    const auto before = m_server.requests().size();
    setting.host = "";
    const auto refused = fetch(client, local("127.0.0.1", "/x"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("the proxy in the settings is incomplete or malformed"), std::string::npos)
        << refused.error();
    EXPECT_EQ(m_server.requests().size(), before);
}

TEST_F(ProxiedClientTest, TheResolverAloneDecidesNotTheEnvironment) {
    m_server.route("/x", 200, "x");
    ProxyPeer http(ProxyPeer::Kind::Http);
    const std::string dead = "http://127.0.0.1:" + std::to_string(tessalune::testing::unused_local_port());
    {
        // "direct://" is a direct connection, whatever curl would read from the environment.
        ScopedEnv lower("http_proxy", dead);
        ScopedEnv upper("HTTP_PROXY", dead);
        ScopedEnv all("ALL_PROXY", dead);
        const auto result = fetch(simple_resolver("direct://").get(), local("127.0.0.1", "/x"));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_FALSE(m_server.requests().back().has_header("Via"));
    }
    {
        // A proxy the resolver chose is not bypassed for the environment's exceptions.
        ScopedEnv lower("no_proxy", "*");
        ScopedEnv upper("NO_PROXY", "127.0.0.1,localhost");
        const auto result = fetch(simple_resolver("http://127.0.0.1:" + std::to_string(http.port())).get(),
                                  local("127.0.0.1", "/x"));
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(m_server.requests().back().has_header("Via"));
    }
}

TEST_F(ProxiedClientTest, AProxyThatCannotBeReachedIsAnErrorAndNeverADirectConnection) {
    m_server.route("/x", 200, "x");
    const std::string dead = "127.0.0.1:" + std::to_string(tessalune::testing::unused_local_port());
    struct Case {
        std::vector<std::string> answers;
        std::string shown;
    };
    // Later answers, a direct connection among them, are never tried.
    const Case cases[] = {
        {{"http://user:secret@" + dead, "direct://"}, "http://" + dead},
        {{"socks5://user:secret@" + dead, "direct://"}, "socks5h://" + dead},
        {{"socks://" + dead, "socks4a://" + dead, "direct://"}, "socks5h://" + dead},
    };
    tessalune::testing::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        const auto result = fetch(listed_resolver(c.answers).get(), local("127.0.0.1", "/x"));
        ASSERT_FALSE(result.has_value());
        // The text reaches the page: that the proxy failed, not where it is. The log names it.
        EXPECT_EQ(result.error(), "the proxy cannot be reached: Couldn't connect to server");
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines().back().rfind("[WARN][tessalune_desktop] A request was not sent: the proxy " +
                                               c.shown + " cannot be reached: ",
                                           0),
                  0U)
            << log.lines().back();
        EXPECT_EQ(log.lines().back().find("secret"), std::string::npos) << log.lines().back();
    }
    // A resolver that cannot answer fails the request unsent.
    const auto result = fetch(listed_resolver(std::nullopt).get(), local("127.0.0.1", "/x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no proxy could be chosen: the PAC script failed");
    EXPECT_EQ(m_server.connections_accepted(), 0);
}

TEST_F(ProxiedClientTest, AFailureBeyondTheProxyNamesTheProxyInTheLogAlone) {
    // microsocks reaches no server on a free port: the proxy answered, the request failed.
    ProxyPeer socks(ProxyPeer::Kind::Socks5);
    const std::string shown = "socks5h://127.0.0.1:" + std::to_string(socks.port());
    tessalune::testing::LogCapture log;
    const auto result =
        fetch(listed_resolver(
                  std::vector<std::string>{"socks5://user:secret@127.0.0.1:" + std::to_string(socks.port())})
                  .get(),
              "http://127.0.0.1:" + std::to_string(tessalune::testing::unused_local_port()) + "/x");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().ends_with(" (through the proxy)")) << result.error();
    EXPECT_EQ(result.error().find(std::to_string(socks.port())), std::string::npos) << result.error();
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(
        lines[0].rfind("[WARN][tessalune_desktop] A request through the proxy " + shown + " failed: ", 0), 0U)
        << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

// A proxy that curl does not take (here one longer than any text curl accepts) must not leave
// curl's default route, which is the environment's proxy or none at all.
TEST_F(ProxiedClientTest, ARouteCurlRefusesFailsTheRequestUnsent) {
    m_server.route("/x", 200, "x");
    const std::string huge = "http://" + std::string(9'000'000, 'p') + ":3128";
    HttpClient client(HttpClient::Options{}, std::make_shared<const tessalune::net::FixedProxyChooser>(
                                                 ProxyRoute{huge, "http://p:3128"}));
    tessalune::testing::LogCapture log;
    const auto result = fetch(client, local("127.0.0.1", "/x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("the request's proxy could not be set: ", 0), 0U) << result.error();
    EXPECT_EQ(m_server.connections_accepted(), 0);
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_EQ(
        log.lines()[0].rfind("[WARN][tessalune_desktop] A request was not sent: the request's proxy", 0), 0U);
}

TEST_F(ProxiedClientTest, AProxyFailureIsLoggedOnceWhileItRepeatsAndAgainAfterARequestGotThrough) {
    m_server.route("/x", 200, "x");
    const std::string dead = "127.0.0.1:" + std::to_string(tessalune::testing::unused_local_port());
    const std::vector<std::string> unreachable{"http://user:secret@" + dead};
    const auto resolver = listed_resolver(unreachable);
    HttpClient client(HttpClient::Options{}, through(resolver.get()));
    tessalune::testing::LogCapture log;
    const auto attempt = [&](const std::optional<std::vector<std::string>>& answers) {
        set_answers(resolver.get(), answers);
        return fetch(client, local("127.0.0.1", "/x")).has_value();
    };
    ASSERT_FALSE(attempt(unreachable));
    ASSERT_FALSE(attempt(unreachable));
    ASSERT_TRUE(attempt(std::vector<std::string>{"direct://"}));
    ASSERT_FALSE(attempt(unreachable));
    ASSERT_FALSE(attempt(std::nullopt));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3U);
    const std::string unreached =
        "[WARN][tessalune_desktop] A request was not sent: the proxy http://" + dead + " cannot be reached: ";
    EXPECT_EQ(lines[0].rfind(unreached, 0), 0U) << lines[0];
    EXPECT_EQ(lines[1].rfind(unreached, 0), 0U) << lines[1];
    EXPECT_EQ(lines[2], "[WARN][tessalune_desktop] A request was not sent: no proxy could be chosen: the PAC "
                        "script failed");
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(ProxiedClientTest, AStopRequestEndsTheWaitForALookupAndCancelsIt) {
    const auto resolver = listed_resolver(std::nullopt, true);
    const auto* listed = reinterpret_cast<ListedResolver*>(resolver.get());
    HttpClient client(HttpClient::Options{}, through(resolver.get()));
    std::promise<HttpResult> promise;
    const auto task = m_runtime.spawn(fetch_via(client, local("127.0.0.1", "/x"), promise));
    ASSERT_TRUE(tessalune::testing::wait_until([&] { return g_atomic_int_get(&listed->waiting) == 1; }));
    task.cancel();
    // The lookup would wait for ever: the task ends without it, and the lookup is cancelled,
    // which frees its thread of the lookup pool.
    ASSERT_TRUE(tessalune::testing::wait_until([&] { return task.is_finished(); }));
    EXPECT_TRUE(tessalune::testing::wait_until([&] { return g_atomic_int_get(&listed->waiting) == 2; }));
    EXPECT_EQ(promise.get_future().wait_for(0s), std::future_status::timeout)
        << "the task went on after the cancel";
    EXPECT_EQ(m_server.connections_accepted(), 0);
}

} // namespace
