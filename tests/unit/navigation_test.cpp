#include "bridge/isolation_scheme.hpp"
#include "tab/navigation_policy.hpp"

#include <gtest/gtest.h>

namespace tessalune {
namespace {

using tab::Frame;
using tab::Navigation;
using tab::NavigationKind;
using Verdict = tab::NavigationVerdict;

constexpr std::string_view kPolicyFrontEnd = "https://app.example.org/";

TEST(NavigationPolicy, TheMainWindowHoldsTheFrontEndAndTheUserOpensTheRest) {
    const tab::NavigationPolicy policy{std::string(kPolicyFrontEnd), "tessalune-offline"};
    struct Case {
        NavigationKind kind;
        Frame frame;
        std::string_view uri;
        bool gesture;
        Verdict verdict;
        bool attachment = false;
        std::string_view referer = {};
    };
    constexpr auto Action = NavigationKind::Action;
    constexpr auto NewWindow = NavigationKind::NewWindow;
    constexpr auto Response = NavigationKind::Response;
    const std::vector<Case> cases{
        // The front end itself, with or without a click.
        {Action, Frame::Main, "https://app.example.org/chat", false, Verdict::Allow},
        {Action, Frame::Main, "https://APP.example.org:443/chat", true, Verdict::Allow},
        // Other pages open in the browser only when the user asked.
        {Action, Frame::Main, "https://elsewhere.example/", true, Verdict::OpenInBrowser},
        {Action, Frame::Main, "mailto:someone@example.org", true, Verdict::OpenInBrowser},
        {Action, Frame::Main, "mailto:someone@example.org", false, Verdict::Refuse},
        // A frame may load a page of its own without a click; a main-frame response from
        // elsewhere is refused below.
        {Action, Frame::Main, "https://elsewhere.example/", false, Verdict::Allow},
        {Action, Frame::Main, "http://app.example.org/", false, Verdict::Allow},
        // A dropped file never turns the window into a file viewer.
        {Action, Frame::Main, "file:///etc/passwd", true, Verdict::Refuse},
        {Action, Frame::Main, "FILE:///etc/passwd", false, Verdict::Refuse},
        // The engine's own documents are replaced when they commit in the main frame.
        {Action, Frame::Main, "about:blank", false, Verdict::Allow},
        {Action, Frame::Main, "tessalune-offline://localhost/retry", true, Verdict::Allow},
        // Schemes the desktop would hand to another program are never opened.
        {Action, Frame::Main, "ssh://host", true, Verdict::Allow},
        {NewWindow, Frame::Main, "ssh://host", true, Verdict::Refuse},
        {NewWindow, Frame::Main, "javascript:alert(1)", true, Verdict::Refuse},
        // New windows never open inside the shell.
        {NewWindow, Frame::Main, "https://elsewhere.example/", true, Verdict::OpenInBrowser},
        {NewWindow, Frame::Main, "https://elsewhere.example/", false, Verdict::Refuse},
        {NewWindow, Frame::Main, "https://app.example.org/chat", true, Verdict::OpenInBrowser},
        {NewWindow, Frame::Main, "https://app.example.org/chat", false, Verdict::Refuse},
        // Responses: the main frame shows only the front end and the shell's own pages.
        {Response, Frame::Main, "https://app.example.org/", false, Verdict::Allow},
        {Response, Frame::Main, "tessalune-offline://localhost/", false, Verdict::Allow},
        {Response, Frame::Main, "https://elsewhere.example/", true, Verdict::Refuse},
        {Response, Frame::Main, "https://app.example.org.evil.example/", false, Verdict::Refuse},
        {Response, Frame::Main, "https://user@app.example.org/", false, Verdict::Refuse},
        {Response, Frame::Sub, "https://elsewhere.example/", false, Verdict::Allow},
        // Only the main frame downloads, and only when a front-end document sent it there: a
        // frame of another origin that sends the top window to an attachment (after a click,
        // with "noreferrer", or from its own origin) lands nothing. A frame's attachment is
        // refused wherever it comes from.
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", false, Verdict::Allow, true,
         "https://app.example.org/chat/42"},
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", true, Verdict::Allow, true,
         "https://app.example.org/"},
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", true, Verdict::Refuse, true},
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", false, Verdict::Refuse, true,
         "https://player.example/embed"},
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", true, Verdict::Refuse, true,
         "http://app.example.org/"},
        {Response, Frame::Main, "https://app.example.org/files/report.pdf", true, Verdict::Refuse, true,
         "https://app.example.org.evil.example/"},
        // What is shown rather than saved needs no Referer.
        {Response, Frame::Main, "https://app.example.org/chat", false, Verdict::Allow, false},
        {Response, Frame::Sub, "https://app.example.org/files/report.pdf", true, Verdict::Refuse, true},
        {Response, Frame::Sub, "https://elsewhere.example/report.pdf", false, Verdict::Refuse, true},
        {Response, Frame::Main, "https://elsewhere.example/report.pdf", true, Verdict::Refuse, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.decide(Navigation{c.kind, c.frame, c.uri, c.gesture, c.attachment, c.referer}),
                  c.verdict)
            << c.uri << " kind " << static_cast<int>(c.kind) << " gesture " << c.gesture;
    }
}

TEST(IsolationScheme, ServesThePageOnlyIntoTheFrontEndsFrame) {
    bridge::IsolationKey key{};
    key.fill(7);
    const std::optional<bridge::IsolationKey> present = key;
    const std::optional<bridge::IsolationKey> absent;
    const auto request = [&](std::string_view uri) {
        return bridge::IsolationRequest{.uri = uri,
                                        .from_main_view = true,
                                        .for_top_document = false,
                                        .key = &present,
                                        .front_end = kPolicyFrontEnd,
                                        .nonce = "bm9uY2U="};
    };

    const auto served = bridge::serve_isolation_request(request("isolation-x://localhost/index.html"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
    EXPECT_NE(served->body.find("https://app.example.org\""), std::string::npos);
    EXPECT_NE(served->body.find("BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="), std::string::npos);
    EXPECT_NE(served->body.find("bm9uY2U="), std::string::npos);
    ASSERT_EQ(served->headers.size(), 2u);
    EXPECT_EQ(served->headers[0].first, "Content-Security-Policy");
    EXPECT_NE(served->headers[0].second.find("'nonce-bm9uY2U='"), std::string::npos);
    EXPECT_EQ(served->headers[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));

    auto other_view = request("isolation-x://localhost/index.html");
    other_view.from_main_view = false;
    auto top_document = request("isolation-x://localhost/index.html");
    top_document.for_top_document = true;
    auto no_key = request("isolation-x://localhost/index.html");
    no_key.key = &absent;
    for (const auto& refused :
         {request("isolation-x://localhost/other.html"), request("isolation-x://evil/index.html"),
          request("isolation-x://localhost/"), request("isolation-x:index.html"),
          request("isolation-x://localhost/a/../index.html"), other_view, top_document, no_key}) {
        EXPECT_FALSE(bridge::serve_isolation_request(refused)) << refused.uri;
    }
}

} // namespace
} // namespace tessalune
