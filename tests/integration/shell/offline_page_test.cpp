// The offline page in a real web view: which failed loads bring it up, what it shows, and that
// the scripts installed for the front end never run on it.
#include "integration/shell/web_view.hpp"
#include "shell/offline_page.hpp"
#include "shell/offline_page_watcher.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tessalune::shell {
namespace {

using testing::iterate_until;

TEST(OfflinePage, OnlyFailuresToReachTheServerCount) {
    struct Case {
        GQuark domain;
        int code;
        bool unreachable;
    };
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, true},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, true},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, true},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, true},
        {G_TLS_ERROR, G_TLS_ERROR_EOF, true},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, true},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, true},
        // Another navigation took over, or the user stopped it.
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, false},
        {G_IO_ERROR, G_IO_ERROR_CANCELLED, false},
        // The response became a download, or the shell refused it.
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, false},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, false},
        {WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_NETWORK, false},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, false},
    };
    for (const auto& c : cases) {
        GErrorPtr error(g_error_new_literal(c.domain, c.code, "failure"));
        EXPECT_EQ(is_unreachable_failure(error.get()), c.unreachable)
            << g_quark_to_string(c.domain) << " " << c.code;
    }
    EXPECT_FALSE(is_unreachable_failure(nullptr));
}

TEST(OfflinePage, ValuesAreEscapedAndNeverExpandedAgain) {
    const auto page = render_offline_page({
        .product = "Tessalune",
        .address = "http://localhost:3000/?q=\"><script>alert(1)</script>",
        .reason = "{{product}} & <b>refused</b> 'x'",
        .network_available = false,
        .retry_in = std::chrono::seconds(8),
    });
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.find("?q=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("{{product}} &amp; &lt;b&gt;refused&lt;/b&gt; &#39;x&#39;"), std::string::npos);
    EXPECT_NE(page.find("data-retry-in=\"8\""), std::string::npos);
    EXPECT_NE(page.find("not connected to a network"), std::string::npos);
    // The heading is a translated text, escaped like every value.
    EXPECT_NE(page.find("<h1>Tessalune can&#39;t connect</h1>"), std::string::npos);
}

// A TCP port on 127.0.0.1: one that refuses connections, or one that accepts them and never
// answers.
class Port {
public:
    explicit Port(bool listening) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        EXPECT_EQ(::bind(m_fd, raw, size), 0);
        EXPECT_EQ(::getsockname(m_fd, raw, &size), 0);
        m_port = ntohs(address.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(m_fd, 8), 0);
        } else {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Port() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class OfflinePageInAView : public testing::WebViewTest {
protected:
    void SetUp() override {
        WebViewTest::SetUp();
        // Stands in for the page scripts the window installs for the front end.
        auto* script = webkit_user_script_new(
            "window.__pageScript = true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, kOfflinePagePatterns);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    }

    void TearDown() override {
        m_watcher.reset();
        WebViewTest::TearDown();
    }

    void watch(const std::string& front_end) {
        m_watcher = std::make_unique<OfflinePageWatcher>(m_view, "Tessalune", front_end);
    }

    std::unique_ptr<OfflinePageWatcher> m_watcher;
};

TEST_F(OfflinePageInAView, ARefusedConnectionShowsTheOfflinePageWithoutThePageScripts) {
    const Port closed(false);
    watch(closed.url());
    webkit_web_view_load_uri(m_view, closed.url().c_str());
    ASSERT_TRUE(
        iterate_until([&] { return is_offline_page_uri(uri()) && settled(); }, std::chrono::seconds(30)))
        << uri();

    EXPECT_EQ(evaluate("typeof window.__pageScript"), "\"undefined\"");
    EXPECT_EQ(evaluate("document.querySelector('h1').textContent"), "\"Tessalune can't connect\"");
    EXPECT_EQ(evaluate("document.querySelector('.what').textContent"),
              "\"" + closed.url() + " could not be loaded.\"");
    // Its own style sheet and script passed its content policy.
    EXPECT_EQ(evaluate("getComputedStyle(document.getElementById('retry')).display"), "\"inline-block\"");
    EXPECT_EQ(evaluate("document.activeElement.id"), "\"retry\"");
}

TEST_F(OfflinePageInAView, ANavigationReplacedByAnotherIsNotOffline) {
    const Port silent(true);
    const Port closed(false);
    watch(silent.url());
    // The first load waits for an answer that never comes; the second one cancels it.
    webkit_web_view_load_uri(m_view, silent.url().c_str());
    ASSERT_TRUE(iterate_until([&] { return webkit_web_view_is_loading(m_view); }));
    webkit_web_view_load_html(m_view, "<p>the page</p>", "about:blank");
    ASSERT_TRUE(iterate_until([&] { return uri() == "about:blank" && settled(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(m_watcher->is_showing());
    EXPECT_EQ(evaluate("document.body.textContent"), "\"the page\"");
}

} // namespace
} // namespace tessalune::shell
