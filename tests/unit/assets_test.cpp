/*
 * Compares the assets built into the program with the files under resources/ that they come from.
 * The helpers work out each expected value from those files on their own: they read the raw bytes,
 * cut out the inline element texts and hash them. The tests start with the stored page and its
 * hashes, go on to the scripts, and end with the rendered page, whose scripts must still match the
 * hashes once the placeholders are filled.
 */
#include "assets/assets.hpp"
#include "config/build_config.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessalune {
namespace {

namespace fs = std::filesystem;
namespace assets = tessalune::assets;

// The source tree's resources/; the build names the source directory (a compiler cache may
// rewrite this file's own path into a relative one).
const fs::path kResources = fs::path(TESSALUNE_SOURCE_DIR) / "resources";

// A file that cannot be opened fails the test without stopping it, and the result is then empty.
// Binary mode keeps the bytes as they are on disk.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Builds a hash source as a Content-Security-Policy writes it, single quotes included. The 32
// bytes of a SHA-256 digest become 44 base64 characters, which fit the buffer with their closing
// zero byte.
std::string hash_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr), 1);
    unsigned char base64[64] = {};
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) +
           "'";
}

// The texts of the page's <name> elements, exactly as they stand between the tags.
std::vector<std::string> element_texts(const std::string& page, const std::string& name) {
    std::vector<std::string> texts;
    // Only the start of the tag is matched, so attributes do not matter: <style
    // nonce="a">b</style> yields "b". A closing tag is not matched, since a slash follows its
    // bracket.
    for (auto at = page.find("<" + name); at != std::string::npos; at = page.find("<" + name, at + 1)) {
        const auto open_end = page.find('>', at) + 1;
        const auto close = page.find("</" + name + ">", open_end);
        texts.push_back(page.substr(open_end, close - open_end));
    }
    return texts;
}

TEST(Assets, IsolationPageDecompressesToTheResourceByteForByte) {
    EXPECT_EQ(assets::isolation_page(), read(kResources / "isolation/index.html"));
}

TEST(Assets, HashSourcesAreThoseOfTheInlineScriptsAndStyle) {
    const std::string page = read(kResources / "isolation/index.html");
    const auto scripts = element_texts(page, "script");
    const auto styles = element_texts(page, "style");
    // These stop the test on a wrong count, because the indexing below would otherwise read past
    // the end.
    ASSERT_EQ(scripts.size(), 2u);
    ASSERT_EQ(styles.size(), 1u);
    const auto hashes = assets::isolation_script_hashes();
    EXPECT_EQ(hashes[0], hash_source(scripts[0]));
    EXPECT_EQ(hashes[1], hash_source(scripts[1]));
    EXPECT_EQ(assets::style_hash(), hash_source(styles[0]));
    EXPECT_NE(hashes[0], hashes[1]);
}

TEST(Assets, EveryResourceScriptIsEmbeddedByStemWithTheSchemeFilledIn) {
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(kResources)) {
        if (entry.path().extension() != ".js") {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        const std::string expected = replace_all(read(entry.path()), "__TESSALUNE_ISOLATION_SCHEME__",
                                                 std::string(config::kIsolationScheme));
        EXPECT_EQ(assets::script(entry.path().stem().string()), expected);
        ++seen;
    }
    // Without this the test would pass with nothing compared if the loop found no scripts.
    EXPECT_GE(seen, 2);
    // The bridge script inserts the isolation frame, so it is the one that names the scheme.
    const auto bridge = assets::script("bridge_world");
    EXPECT_NE(bridge.find("\"" + std::string(config::kIsolationScheme) + "\""), std::string_view::npos);
    EXPECT_EQ(bridge.find("__TESSALUNE_ISOLATION_SCHEME__"), std::string_view::npos);
    // The lookup takes the bare stem, so a name with its extension is unknown.
    EXPECT_THROW(assets::script("page_api.js"), std::out_of_range);
    EXPECT_THROW(assets::script(""), std::out_of_range);
}

TEST(Assets, RenderFillsInEscapedValuesAndKeepsTheHashedTextsIntact) {
    // The origin holds another placeholder's name: it must come out literally, not be
    // substituted a second time.
    const std::string origin = "http://localhost:3000\"><script>alert('x')</script>&__TESSALUNE_KEY__";
    const std::string key = "q83vEjRWeJq83vEjRWeJq83vEjRWeJq83vEjRWeJq80=";
    const std::string nonce = "n0nce+/=";
    const std::string page = assets::render_isolation_page(origin, key, nonce);

    const std::string escaped_origin = "http://localhost:3000&quot;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/"
                                       "script&gt;&amp;__TESSALUNE_KEY__";
    // The origin goes in last: its text contains the key's placeholder, which the key replacement
    // would otherwise rewrite here.
    std::string expected = assets::isolation_page();
    expected = replace_all(expected, "__TESSALUNE_KEY__", key);
    expected = replace_all(expected, "__TESSALUNE_NONCE__", nonce);
    expected = replace_all(expected, "__TESSALUNE_ORIGIN__", escaped_origin);
    EXPECT_EQ(page, expected);
    EXPECT_NE(page.find("data-origin=\"" + escaped_origin + "\" data-key=\"" + key + "\""),
              std::string::npos);
    EXPECT_NE(page.find("<script nonce=\"" + nonce + "\">"), std::string::npos);

    const auto scripts = element_texts(page, "script");
    // Two scripts, as in the stored page, also show that the script tag inside the origin did not
    // become an element. A hash source covers the exact text, so a single changed byte would keep
    // the browser from running the script.
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(hash_source(scripts[0]), assets::isolation_script_hashes()[0]);
    EXPECT_EQ(hash_source(scripts[1]), assets::isolation_script_hashes()[1]);
}

} // namespace
} // namespace tessalune
