/*
 * Tables of URLs and expected strings pin down how url_scheme and origin_of read a URL, with the
 * empty string expected wherever there is no usable scheme or origin.
 */
#include "support/url.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessalune {
namespace {

// Digits, '-' and '+' may follow the first letter, so "isolation-1a2b:x" gives "isolation-1a2b",
// while a space before the colon leaves no scheme.
TEST(Url, SchemesAreReadFromAnyUrlInLowerCase) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"mailto:someone@example.org", "mailto"},
        {"HTTPS://Tessalune.APP/", "https"},
        {"isolation-1a2b:x", "isolation-1a2b"},
        {"web+chat:x", "web+chat"},
        {"about:blank", "about"},
        {"1http://x/", ""}, // a scheme begins with a letter
        {":x", ""},
        {"no scheme", ""},
        {"ja va:x", ""},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed URL tells which row failed.
    for (const auto& [url, scheme] : cases) {
        EXPECT_EQ(url_scheme(url), scheme) << url;
    }
}

// Port 65536 is one past the 16-bit maximum, and "%2e%2E" decodes to "..", so that path alone
// costs an otherwise plain localhost URL its origin.
TEST(Url, OriginsAreSerialisedAsBrowsersDoAndAmbiguousUrlsHaveNone) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://localhost:3000/", "http://localhost:3000"},
        {"HTTPS://Tessalune.APP/path?q#f", "https://tessalune.app"},
        {"https://tessalune.app:443/", "https://tessalune.app"}, // the default port is not shown
        {"http://tessalune.app:/", "http://tessalune.app"},
        {"http://[::1]:8080/x", "http://[::1]:8080"},
        {"isolation-1a2b://localhost/index.html", "isolation-1a2b://localhost"},
        // Refused: user info, percent-encoded hosts, backslashes, spaces, non-ASCII, dot
        // segments, ports out of range, no authority.
        {"http://user@localhost:3000/", ""},
        {"http://local%68ost/", ""},
        {"http://localhost\\@evil/", ""},
        {"http://local host/", ""},
        {"http://t\xc3\xa9ssalune.app/", ""},
        {"http://localhost/a/%2e%2E/b", ""},
        {"http://localhost:65536/", ""},
        {"http://localhost:80x/", ""},
        {"about:blank", ""},
        {"http:///path", ""},
    };
    for (const auto& [url, origin] : cases) {
        EXPECT_EQ(origin_of(url), origin) << url;
    }
}

} // namespace
} // namespace tessalune
