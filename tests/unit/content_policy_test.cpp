/*
 * Compares the content security policy strings with text assembled here from the build options.
 * Both tests share expected_policy, which holds the directives common to the two policies and has
 * gaps for the isolation page's additions. The last test feeds malformed nonces and expects an
 * exception rather than a policy.
 */
#include "assets/assets.hpp"
#include "config/app_config.hpp"
#include "config/build_config.hpp"
#include "config/content_policy.hpp"
#include "support/url.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace tessalune {
namespace {

// The extras land just before the closing semicolon of their directive and must bring their own
// leading space, so empty strings leave the plain policy unchanged.
std::string expected_policy(const std::string& extra_script_sources, const std::string& extra_style_sources) {
    const std::string scheme = std::string(config::kIsolationScheme) + ":";
    const std::string backend(config::kProductionBackendOrigin);
    const std::string host(config::kProductionHost);
    return "default-src 'self' " + scheme + " http://ipc.localhost https://ipc.localhost; " +
           "script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval'" + extra_script_sources + "; " +
           "style-src 'self' 'unsafe-inline'" + extra_style_sources + "; " +
           "connect-src 'self' http://localhost:8080 ws://localhost:8080 wss://localhost:8080 " + backend +
           " wss://" + host + " http://ipc.localhost https://ipc.localhost " + scheme + "; " +
           "img-src 'self' data: blob: http://localhost:8080 " + backend + "; " + "media-src 'self' blob:; " +
           "font-src 'self' data:; " + "worker-src 'self' blob:;";
}

TEST(ContentPolicy, IsTheExactDirectiveList) {
    EXPECT_EQ(config::content_policy(), expected_policy("", ""));
}

TEST(ContentPolicy, IsolationPageAddsItsHashesAndNonce) {
    const auto scripts = assets::isolation_script_hashes();
    const std::string style(assets::style_hash());
    // The same hashes build both sides of the comparison below, so an empty one would match itself
    // unnoticed without this prefix check.
    ASSERT_TRUE(scripts[0].starts_with("'sha256-") && style.starts_with("'sha256-"));
    EXPECT_EQ(
        config::isolation_page_policy("AbC+/9_-=="),
        expected_policy(" " + std::string(scripts[0]) + " " + std::string(scripts[1]) + " 'nonce-AbC+/9_-=='",
                        " " + style) +
            " frame-ancestors " + origin_of(config::app_config().front_end) +
            "; object-src 'none'; base-uri 'none';");
}

TEST(ContentPolicy, RefusesNoncesThatAreNotBase64) {
    // Padding may not stand alone, run to three signs or sit inside the text. A semicolon would
    // end the directive and start another.
    for (const std::string nonce : {"", "=", "abc===", "abc def", "abc;script-src *", "'abc'", "a=b", "é"}) {
        SCOPED_TRACE(nonce);
        EXPECT_THROW(config::isolation_page_policy(nonce), std::invalid_argument);
    }
}

} // namespace
} // namespace tessalune
