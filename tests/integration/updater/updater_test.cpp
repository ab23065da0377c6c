#include "runtime/runtime.hpp"
#include "services/updater/installer.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/semver.hpp"
#include "services/updater/update_manifest.hpp"
#include "services/updater/updater.hpp"
#include "services/updater/updater_routes.hpp"
#include "support/bus_peer.hpp"
#include "support/files.hpp"
#include "support/router_harness.hpp"
#include "support/test_http_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tessalune::services::updater;
using tessalune::runtime::Runtime;
using tessalune::testing::DBusTestPeer;
using tessalune::testing::interface_xml;
using tessalune::testing::TestHttpServer;
namespace fs = std::filesystem;

using tessalune::testing::read_file;
using tessalune::testing::write_file;

// The command goes through the shell, so callers wrap paths and comments in single quotes. A
// non-zero exit status becomes an exception, which stops a test from going on with a missing key
// or signature.
void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

// Owns one uniquely named directory and removes it with everything in it on destruction, so share
// it by pointer or reference, never by copy.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the six X characters in place. The string must
        // therefore be mutable, and its value is taken only after the call.
        std::string name = (fs::temp_directory_path() / "tessalune-updater-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = name;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A key pair made by the real minisign tool, unencrypted so that signing needs no password.
struct SigningKey {
    // Holds the path of the secret key file, not its content; minisign reads the file again on
    // each sign(), so the directory must outlive the key.
    fs::path secret;
    std::string public_base64;

    static SigningKey generate(const fs::path& dir, const std::string& name) {
        SigningKey key;
        key.secret = dir / (name + ".key");
        const auto pub = dir / (name + ".pub");
        run_command(
            fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null", pub.string(), key.secret.string()));
        // The public key file has a comment line followed by the base64 key. Only the second line
        // is what UpdaterSettings::pubkey expects.
        std::istringstream lines(read_file(pub));
        std::string comment;
        std::getline(lines, comment);
        std::getline(lines, key.public_base64);
        return key;
    }

    // The .minisig text for the file, its trusted comment as a release's names its version and
    // file name; legacy signs the file itself instead of its hash.
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& comment = "version:1.1.0 file:t.AppImage") const {
        // The signature is written beside the signed file and then returned as text, because the
        // update server's answer carries the signature itself and not a path. Signing the same
        // file again replaces the earlier signature file.
        const auto signature = fs::path(file.string() + ".minisig");
        // The trusted comment reaches minisign unchanged, tabs included, because the shell does
        // not interpret what stands between single quotes.
        run_command(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null",
                                legacy ? "-l" : "", secret.string(), file.string(), signature.string(),
                                comment));
        return read_file(signature);
    }
};

// ---------------------------------------------------------------------------------------------
// Versions and answers.

TEST(SemVerTest, OrdersByPrecedenceIncludingPreReleases) {
    // Each is lower than the next, as the semantic-versioning rules order them.
    const std::vector<std::string> ascending = {"0.9.9",         "1.0.0-alpha",
                                                "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                                "1.0.0-beta",    "1.0.0-beta.2",
                                                "1.0.0-beta.11", "1.0.0-rc.1",
                                                "1.0.0",         "1.0.1",
                                                "1.2.0",         "1.10.0",
                                                "2.0.0",         "18446744073709551615.0.0"};
    // Comparing neighbours is enough to pin down the whole order. The list covers the less obvious
    // rules: beta.2 comes before beta.11 because numeric parts compare as numbers, alpha.1 before
    // alpha.beta because numbers rank below words, and 1.0.0-rc.1 before 1.0.0. The last entry has
    // the largest unsigned 64-bit value as its major number.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        const auto lower = SemVer::parse(ascending[i]);
        const auto higher = SemVer::parse(ascending[i + 1]);
        ASSERT_TRUE(lower && higher) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
    }
    // A leading "v" is accepted, and build metadata plays no part in equality. The next check
    // shows that the metadata is still kept and printed by to_string().
    EXPECT_EQ(*SemVer::parse("v1.0.0+build.5"), *SemVer::parse("1.0.0"));
    EXPECT_EQ(SemVer::parse("1.2.3-rc.1+exp.sha.5114f85")->to_string(), "1.2.3-rc.1+exp.sha.5114f85");
}

TEST(SemVerTest, RejectsWhatIsNotASemanticVersion) {
    // Leading zeros are refused both in the core numbers and in numeric pre-release parts.
    // 18446744073709551616 is one more than an unsigned 64-bit integer can hold, so it must fail
    // instead of wrapping round to 0.
    for (const auto* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "a.b.c",
                             "1.0.0-al_pha", "-1.0.0", "18446744073709551616.0.0", "1..0"}) {
        const auto parsed = SemVer::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        // The error quotes the whole input, so even empty text gives a readable message with an
        // empty pair of quotes.
        EXPECT_EQ(parsed.error(), fmt::format("\"{}\" is not a semantic version", text));
    }
}

TEST(UpdateAnswerTest, FillsTheEndpointTemplate) {
    // The target appears twice in the template, which shows that every occurrence is filled in and
    // that the query part is treated like the path.
    EXPECT_EQ(expand_endpoint("https://u.example/updates/{{target}}/{{current_version}}?t={{target}}",
                              "linux-x86_64", "1.0.0"),
              "https://u.example/updates/linux-x86_64/1.0.0?t=linux-x86_64");
    // Only the prefix is checked, because the architecture after it depends on the machine running
    // the test.
    EXPECT_TRUE(current_target().starts_with("linux-"));
}

TEST(UpdateAnswerTest, ReadsPlatformAndFlatAnswersAndRejectsBadOnes) {
    const auto current = *SemVer::parse("1.0.0");
    const auto platforms = R"({"version":"1.1.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://u.example/t.AppImage","signature":"sig"}}})";
    auto info = parse_update_answer(platforms, "linux-x86_64", current, DownloadUrlPolicy::HttpsOnly);
    // The result has two layers: the outer one fails on a bad answer, and the inner one is empty
    // when the offer is not newer. Both must be tested before the record is read.
    ASSERT_TRUE(info && *info) << (info ? "" : info.error());
    // Comparing the dumped text also fixes the order of the keys and shows that the download URL
    // and signature stay out of the JSON. They are checked on the record itself.
    EXPECT_EQ(
        (*info)->to_json().dump(),
        R"({"version":"1.1.0","current_version":"1.0.0","notes":"Fixes","date":"2026-12-01T10:00:00Z"})");
    EXPECT_EQ((*info)->download_url, "https://u.example/t.AppImage");
    EXPECT_EQ((*info)->signature, "sig");

    // The flat form has the URL and signature at the top level, without a platform table. It also
    // shows the defaults: the "v" is dropped from the version, missing notes become an empty
    // string and a missing date becomes null.
    const auto flat = R"({"version":"v1.0.1","url":"https://u.example/t.deb","signature":"sig"})";
    info = parse_update_answer(flat, "linux-x86_64", current, DownloadUrlPolicy::HttpsOnly);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->to_json().dump(),
              R"({"version":"1.0.1","current_version":"1.0.0","notes":"","date":null})");

    struct Case {
        const char* body;
        const char* error;
    };
    // Errors are compared by their beginning, since the JSON parser's own message may follow. An
    // answer with several gaps reports the version first: {"notes":"x"} lacks the URL and
    // signature too, yet the error names "version".
    for (const auto& [body, error] : std::vector<Case>{
             {R"({"version":"1.1.0",)", "the update server's answer is not valid JSON: "},
             {"[1]", "the update server's answer is not a JSON object"},
             {R"({"notes":"x"})", "the update server's answer has no \"version\""},
             {R"({"version":"soon","url":"https://a/b","signature":"s"})",
              "the offered version \"soon\" is not a semantic version"},
             {R"({"version":"1.1.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"s"}}})",
              "the update server offers no build for linux-x86_64"},
             {R"({"version":"1.1.0","url":"http://a/b","signature":"s"})",
              "the download URL is not an https URL: http://a/b"},
             {R"({"version":"1.1.0","url":"file:///etc/passwd","signature":"s"})",
              "the download URL is not an https URL"},
             {R"({"version":"1.1.0","url":"https://a/b"})",
              "the update server's answer has no \"signature\""},
             {R"({"version":"1.1.0","notes":5,"url":"https://a/b","signature":"s"})",
              "\"notes\" is not a string"},
         }) {
        const auto parsed = parse_update_answer(body, "linux-x86_64", current, DownloadUrlPolicy::HttpsOnly);
        ASSERT_FALSE(parsed.has_value()) << body;
        EXPECT_TRUE(parsed.error().starts_with(error)) << parsed.error();
    }
    // A development build may download over plain http.
    const auto http = parse_update_answer(R"({"version":"1.1.0","url":"http://a/b","signature":"s"})",
                                          "linux-x86_64", current, DownloadUrlPolicy::HttpOrHttps);
    ASSERT_TRUE(http && *http);
}

// ---------------------------------------------------------------------------------------------
// The updater against a local update server.

class UpdaterTest : public ::testing::Test {
protected:
    // Making a key starts an external process, so both pairs are generated once for all tests. The
    // directory must come first because the keys are written into it.
    static void SetUpTestSuite() {
        s_keys = new TempDir();
        s_key = new SigningKey(SigningKey::generate(s_keys->path(), "test"));
        s_other_key = new SigningKey(SigningKey::generate(s_keys->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete s_other_key;
        delete s_key;
        delete s_keys;
    }

    // The version and target set here must agree with publish(), which serves its description at
    // /updates/linux-x86_64/1.0.0. That is the path this endpoint template expands to; changing
    // one side alone would make check() ask for a path nobody serves.
    UpdaterSettings settings(InstallTarget target = {}) {
        UpdaterSettings s;
        s.endpoints = {m_server.url() + "/updates/{{target}}/{{current_version}}"};
        s.pubkey = s_key->public_base64;
        s.current_version = "1.0.0";
        s.target = "linux-x86_64";
        s.url_policy = DownloadUrlPolicy::HttpOrHttps; // the test server speaks plain http
        // The directory is not created here; making it with the right permissions is left to the
        // updater.
        s.cache_dir = m_dir.path() / "cache";
        s.install_target = std::move(target);
        return s;
    }

    // Runs an updater coroutine on the runtime's threads and blocks the test thread until its
    // result arrives, so that tests can be written as plain sequential code.
    template <class T>
    T wait(asio::awaitable<T> operation) {
        std::promise<T> promise;
        auto future = promise.get_future();
        // The lambda captures nothing and takes everything as parameters. A coroutine's parameters
        // live in its own frame, whereas captures would belong to the temporary closure, which is
        // gone once this statement ends although the coroutine may still be running.
        m_runtime.spawn([](asio::awaitable<T> op, std::promise<T>& out) -> asio::awaitable<void> {
            auto result = co_await std::move(op);
            out.set_value(std::move(result));
        }(std::move(operation), promise));
        // The limit turns a hung operation into a test failure instead of blocking the whole run.
        if (future.wait_for(60s) != std::future_status::ready) {
            throw std::runtime_error("the updater did not finish");
        }
        return future.get();
    }

    // Serves a release of the given content as /files/<name>, signed as given, and its
    // description at the update endpoint.
    void publish(const std::string& content, const std::string& signature,
                 const std::string& name = "t.AppImage", const std::string& version = "1.1.0") {
        // Routing the same path again replaces the earlier reply, so one test can publish several
        // times. The signature is passed on as given and need not match the content, which is how
        // the rejection tests serve bad pairs.
        m_server.route("/files/" + name, 200, content);
        tessalune::Json answer = {
            {"version", version},
            {"notes", "Faster start"},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", m_server.url() + "/files/" + name}, {"signature", signature}}}}}};
        // The path names the running version, 1.0.0, and not the offered one, so it stays the same
        // whatever version is published.
        m_server.route("/updates/linux-x86_64/1.0.0", 200, answer.dump());
    }

    // A release file with its signature by the test key, signed as the given version and name.
    std::pair<std::string, std::string>
    release(std::size_t size, bool legacy = false,
            const std::string& comment = "version:1.1.0 file:t.AppImage") {
        // A fixed pattern that repeats every 251 bytes: it starts 7, 138, 18, since (2 * 131 + 7)
        // % 251 is 18. As 251 is not a power of two, blocks of the usual buffer sizes differ from
        // one another, so a lost or swapped block changes the content.
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>((i * 131 + 7) % 251);
        }
        // Each call overwrites the same file, but content and signature are returned as strings,
        // so earlier releases stay usable. The name release.bin is not checked anywhere; the file
        // name that counts is the one in the trusted comment.
        const auto file = m_dir.path() / "release.bin";
        write_file(file, content);
        return {content, s_key->sign(file, legacy, comment)};
    }

    // Writes the old content and mode anew on each call, so a loop can call it to start every
    // round from an uninstalled update. The unusual mode 0751 makes it visible whether an
    // installation keeps the permissions of the file it replaces.
    fs::path make_appimage() {
        const auto path = m_dir.path() / "apps" / "Tessalune.AppImage";
        fs::create_directories(path.parent_path());
        write_file(path, "old version");
        ::chmod(path.c_str(), 0751);
        return path;
    }

    // A missing directory counts as empty, because an update refused early may never create the
    // cache.
    bool cache_is_empty() const {
        const auto cache = m_dir.path() / "cache";
        return !fs::exists(cache) || fs::is_empty(cache);
    }

    static inline TempDir* s_keys = nullptr;
    static inline SigningKey* s_key = nullptr;
    static inline SigningKey* s_other_key = nullptr;
    // The updaters in the tests are local to the test body, so they are destroyed before this
    // runtime, which they use by reference.
    Runtime m_runtime{2, 2};
    TestHttpServer m_server;
    TempDir m_dir;
};

TEST_F(UpdaterTest, CheckAsksTheFilledInEndpointAndAnswersNullWithoutANewerVersion) {
    Updater updater(settings(), m_runtime);
    // Status 204 means that there is no update: the check succeeds and the inner optional is
    // empty. That is different from a failed check.
    m_server.route("/updates/linux-x86_64/1.0.0", 204, "");
    auto checked = wait(updater.check());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_FALSE(checked->has_value());
    EXPECT_EQ(m_server.paths(), std::vector<std::string>{"/updates/linux-x86_64/1.0.0"});

    // The same version, an older one and a pre-release of the running version. 1.0.0-rc.1 ranks
    // below 1.0.0, so none of the three is an update.
    for (const auto* version : {"1.0.0", "0.9.0", "1.0.0-rc.1"}) {
        publish("x", "sig", "t.AppImage", version);
        checked = wait(updater.check());
        ASSERT_TRUE(checked.has_value()) << checked.error();
        EXPECT_FALSE(checked->has_value()) << version;
    }
    // Nothing newer was found, so there is nothing to install.
    const auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "Update rejected: no update has been found; check for updates first");
}

TEST_F(UpdaterTest, CheckAnswersARecordForANewerVersion) {
    Updater updater(settings(), m_runtime);
    // A pre-release can still be an update: 1.1.0-beta.2 is above 1.0.0 because the core numbers
    // are compared before the pre-release part.
    publish("x", "sig", "t.AppImage", "1.1.0-beta.2");
    const auto checked = wait(updater.check());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ(
        (*checked)->to_json().dump(),
        R"({"version":"1.1.0-beta.2","current_version":"1.0.0","notes":"Faster start","date":"2026-12-01T10:00:00Z"})");
    EXPECT_EQ(m_server.requests().at(0).header("Accept"), "application/json");
}

TEST_F(UpdaterTest, CheckRejectsBadAnswersWithClearTexts) {
    auto s = settings();
    s.max_answer_bytes = 4096;
    // The policy applies to the download URL in the answer and not to the endpoint, so the check
    // can still reach the plain http test server.
    s.url_policy = DownloadUrlPolicy::HttpsOnly;
    Updater updater(s, m_runtime);
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    // The body of 8192 spaces is not valid JSON either. That the error speaks of 4096 bytes shows
    // that the size bound stops the answer before it is parsed.
    for (const auto& [status, body, error] : std::vector<Case>{
             {200, "{not json", "Update check failed: the update server's answer is not valid JSON: "},
             {200, std::string(8192, ' '),
              "Update check failed: the update server could not be reached: "
              "the response body is larger than 4096 bytes"},
             {200,
              R"({"version":"2.0.0","platforms":{"linux-aarch64":{"url":"https://a/b","signature":"s"}}})",
              "Update check failed: the update server offers no build for linux-x86_64"},
             {200, R"({"version":"2.0.0","url":"http://a/b","signature":"s"})",
              "Update check failed: the download URL is not an https URL: http://a/b"},
             {503, "", "Update check failed: the update server answered 503 Service Unavailable"},
         }) {
        m_server.route("/updates/linux-x86_64/1.0.0", status, body);
        const auto checked = wait(updater.check());
        ASSERT_FALSE(checked.has_value()) << body;
        EXPECT_TRUE(checked.error().starts_with(error)) << checked.error();
    }
}

TEST_F(UpdaterTest, CheckFallsBackToTheNextEndpoint) {
    auto s = settings();
    // Nothing listens at the first address, so its request fails to connect. The check must then
    // go on to the second endpoint and succeed without mentioning the first failure.
    s.endpoints.insert(s.endpoints.begin(), tessalune::testing::unused_local_url() + "/{{target}}");
    Updater updater(s, m_runtime);
    m_server.route("/updates/linux-x86_64/1.0.0", 204, "");
    const auto checked = wait(updater.check());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(m_server.count("/updates/linux-x86_64/1.0.0"), 1U);
}

TEST_F(UpdaterTest, WithoutAPublicKeyNothingIsDownloadedOrInstalled) {
    const auto appimage = make_appimage();
    auto s = settings({InstallKind::AppImage, appimage, {}});
    s.pubkey = "";
    Updater updater(s, m_runtime);
    const auto [content, signature] = release(1000);
    publish(content, signature);
    // Checking needs no key. The refusal comes with the installation, before any request for the
    // file, which is why the request count below is 0.
    ASSERT_TRUE(wait(updater.check()).has_value());
    const auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find("no public key is configured"), std::string::npos) << installed.error();
    EXPECT_EQ(m_server.count("/files/t.AppImage"), 0U);
    EXPECT_EQ(read_file(appimage), "old version");
}

TEST_F(UpdaterTest, AVerifiedUpdateReplacesTheAppImageAtomicallyWithProgress) {
    // Both signature forms must be accepted: one signs a hash of the file, the other the file
    // itself. Each round starts from a fresh AppImage and a new updater.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        const auto appimage = make_appimage();
        // A link to the AppImage stays a link; the file it names is replaced.
        Updater updater(settings({InstallKind::AppImage, appimage, {}}), m_runtime);
        // 3 << 20 is 3,145,728 bytes, enough for the download to arrive in several pieces and
        // report progress more than twice.
        const auto [content, signature] = release(std::size_t{3} << 20, legacy);
        publish(content, signature);
        ASSERT_TRUE(wait(updater.check()).has_value());
        // The callback may run on a thread of the runtime while this thread waits, so the list is
        // guarded.
        std::mutex mutex;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        const auto installed =
            wait(updater.download_and_install([&](std::uint64_t done, std::uint64_t total) {
                std::lock_guard lock(mutex);
                progress.emplace_back(done, total);
            }));
        ASSERT_TRUE(installed.has_value()) << installed.error();
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary
        // content.
        EXPECT_TRUE(read_file(appimage) == content);
        struct stat info {};
        ASSERT_EQ(::stat(appimage.c_str(), &info), 0);
        // The mask 07777 includes the set-id and sticky bits, so the check also fails if the
        // replacement gains one of those.
        EXPECT_EQ(info.st_mode & 07777, 0751U);
        // Nothing is left behind: neither the download nor a temporary file.
        EXPECT_TRUE(cache_is_empty());
        EXPECT_EQ(std::distance(fs::directory_iterator(appimage.parent_path()), fs::directory_iterator()), 1);
        ASSERT_GT(progress.size(), 2U);
        // Progress must rise strictly, with no repeated report, and end with both numbers equal to
        // the full size.
        for (std::size_t i = 1; i < progress.size(); ++i) {
            EXPECT_GT(progress[i].first, progress[i - 1].first);
        }
        EXPECT_EQ(progress.back(), std::pair(std::uint64_t{content.size()}, std::uint64_t{content.size()}));
    }
}

// The page's commands: the record, progress events while the file streams in, and the module's
// texts as rejections.
TEST_F(UpdaterTest, ThePageCommandsAnswerRecordsProgressAndRejections) {
    tessalune::testing::RouterHarness h;
    const auto appimage = make_appimage();
    tessalune::services::register_updater_routes(
        h.router, std::make_shared<Updater>(settings({InstallKind::AppImage, appimage, {}}), m_runtime));
    m_server.route("/updates/linux-x86_64/1.0.0", 204, "");
    // No update reaches the page as JSON null, while a failure arrives as an object with the
    // module's text under "rejected".
    EXPECT_EQ(h.value("plugin:updater|check", tessalune::Json::object()), nullptr);
    EXPECT_EQ(h.value("plugin:updater|download_and_install", tessalune::Json::object()),
              (tessalune::Json{
                  {"rejected", "Update rejected: no update has been found; check for updates first"}}));

    const auto [content, signature] = release(std::size_t{1} << 20);
    publish(content, signature);
    EXPECT_EQ(
        h.value("plugin:updater|check", tessalune::Json::object()).dump(),
        R"({"version":"1.1.0","current_version":"1.0.0","notes":"Faster start","date":"2026-12-01T10:00:00Z"})");
    EXPECT_EQ(h.value("plugin:updater|download_and_install", tessalune::Json::object()), nullptr);
    EXPECT_TRUE(read_file(appimage) == content);
    const auto size = std::to_string(content.size());
    // Events may arrive after the command's answer, so the test waits for the last one. For this
    // file of 1 << 20 bytes its payload is exactly {"downloaded":1048576,"total":1048576}.
    ASSERT_TRUE(h.app->wait_for_events([&](const auto& events) {
        return !events.empty() &&
               events.back().payload == R"({"downloaded":)" + size + R"(,"total":)" + size + "}";
    }));
    for (const auto& event : h.app->events()) {
        EXPECT_EQ(event.name, "tessalune:update-progress");
    }
    EXPECT_GT(h.app->events().size(), 2U);

    // A second router keeps this updater's commands apart from those registered above. The release
    // is still published and the settings still say 1.0.0, so its check finds the update and only
    // the installation is rejected.
    tessalune::testing::RouterHarness keyless;
    auto s = settings({InstallKind::AppImage, appimage, {}});
    s.pubkey = "";
    tessalune::services::register_updater_routes(keyless.router, std::make_shared<Updater>(s, m_runtime));
    ASSERT_FALSE(keyless.value("plugin:updater|check", tessalune::Json::object()).is_null());
    EXPECT_EQ(keyless.value("plugin:updater|download_and_install", tessalune::Json::object()),
              (tessalune::Json{{"rejected", "Update rejected: no public key is configured, so no downloaded "
                                            "update can be verified or installed"}}));
}

TEST_F(UpdaterTest, AFileThatFailsVerificationIsDeletedAndNothingIsInstalled) {
    const auto [content, signature] = release(200'000);
    std::string altered = content;
    // Flips a single bit in the middle and leaves the size unchanged, so only the signature can
    // reveal the change.
    altered[100'000] ^= 1;
    std::string altered_comment = signature;
    // Both version texts are 13 characters long, so the rest of the signature text is untouched.
    // The signature over the file stays valid, and the rejection must come from the separate
    // signature that covers the trusted comment.
    altered_comment.replace(altered_comment.find("version:1.1.0"), 13, "version:9.9.9");
    const auto other_file = m_dir.path() / "other.bin";
    write_file(other_file, content);
    // Signs exactly the same bytes, so the key is the only thing wrong in this case.
    const auto wrong_key_signature = s_other_key->sign(other_file);
    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string error;
    };
    for (const auto& [name, served, sig, error] : std::vector<Case>{
             {"altered", altered, signature,
              "Update rejected: the signature does not match the downloaded file; the download was deleted "
              "and "
              "nothing was installed"},
             {"truncated", content.substr(0, content.size() - 1000), signature,
              "Update rejected: the signature does not match the downloaded file"},
             {"empty", "", signature, "Update rejected: the signature does not match the downloaded file"},
             {"wrong key", content, wrong_key_signature, "Update rejected: the file was signed with key "},
             {"altered trusted comment", content, altered_comment,
              "Update rejected: the signature's trusted comment has been altered"},
             {"not a signature", content, "garbage",
              "Update rejected: the signature is not a minisign signature"},
         }) {
        SCOPED_TRACE(name);
        const auto appimage = make_appimage();
        Updater updater(settings({InstallKind::AppImage, appimage, {}}), m_runtime);
        publish(served, sig);
        // The check accepts even a bad signature, because it reads the description only.
        // Verification happens once the file has been downloaded.
        ASSERT_TRUE(wait(updater.check()).has_value());
        const auto installed = wait(updater.download_and_install(nullptr));
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().starts_with(error)) << installed.error();
        // Each rejection must leave both places as they were: the old AppImage in use and no
        // unverified file in the cache.
        EXPECT_EQ(read_file(appimage), "old version");
        EXPECT_TRUE(cache_is_empty());
    }
}

TEST_F(UpdaterTest, DownloadFailuresAndUnsupportedInstallationsAreRejected) {
    const auto [content, signature] = release(1000);
    publish(content, signature);
    // The third field of the install target is the reason, which becomes the start of the error
    // text below.
    Updater unsupported(settings({InstallKind::Unsupported, {}, "this installation is a test"}), m_runtime);
    ASSERT_TRUE(wait(unsupported.check()).has_value());
    auto installed = wait(unsupported.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "Update install failed: this installation is a test, so the update cannot be "
              "installed here");
    EXPECT_TRUE(cache_is_empty());

    m_server.route("/files/t.AppImage", 404, "{}");
    // The check is not repeated, since the updater still remembers the update after a failed
    // installation. The 404 is reported instead of the unsupported installation, which shows that
    // the download comes before the attempt to install.
    installed = wait(unsupported.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "Update download failed: the server answered 404 Not Found");
    EXPECT_TRUE(cache_is_empty());

    // A release build never downloads over plain http, whatever the answer said.
    auto s = settings();
    s.url_policy = DownloadUrlPolicy::HttpsOnly;
    Updater release_build(s, m_runtime);
    // The fields are version, running version, notes, date, download URL and signature. Building
    // the record by hand bypasses the URL check made when an answer is parsed, so the download
    // itself must apply the policy again.
    UpdateInfo update{"1.1.0", "1.0.0", "", "", m_server.url() + "/files/t.AppImage", signature};
    installed = wait(release_build.download_and_install(update, nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with("Update rejected: the download URL is not an https URL"));
}

// A genuinely signed file is installed only as what it was signed as: its trusted comment names
// the version and the file, so an older build cannot come back as a newer one.
TEST_F(UpdaterTest, ASignatureBindsTheVersionAndTheFileName) {
    // Each case sets what was signed (comment) against what is claimed (offered and served_as).
    // The signatures themselves are all genuine.
    struct Case {
        const char* name;
        const char* comment;
        const char* offered;
        const char* served_as;
        const char* error;
    };
    // Two separate rules are at work. Signed 1.0.1 offered as 9.9.9 fails because the versions
    // differ, although 1.0.1 is newer than the running 1.0.0. Signed and offered 0.9.0 agree, and
    // fail only because the version is not newer.
    for (const auto& c : std::vector<Case>{
             {"an older build offered as newer", "version:1.0.1 file:t.AppImage", "9.9.9", "t.AppImage",
              "Update rejected: the signature is for another version"},
             {"no version signed", "timestamp:1765000000\tfile:t.AppImage\thashed", "1.1.0", "t.AppImage",
              "Update rejected: the signature is for another version"},
             {"the running version again", "version:1.0.0 file:t.AppImage", "1.0.0", "t.AppImage",
              "Update rejected: the signature is for a version that is not newer than the running version"},
             {"an older version", "version:0.9.0 file:t.AppImage", "0.9.0", "t.AppImage",
              "Update rejected: the signature is for a version that is not newer than the running version"},
             {"another platform's file", "version:1.1.0 file:t-aarch64.AppImage", "1.1.0", "t.AppImage",
              "Update rejected: the signature is for another file"},
             // No name on either side binds nothing: any signed file could pass as this one.
             {"no file named on either side", "version:1.1.0", "1.1.0", "",
              "Update rejected: the signature is for another file"},
             {"no file signed", "version:1.1.0", "1.1.0", "t.AppImage",
              "Update rejected: the signature is for another file"},
         }) {
        SCOPED_TRACE(c.name);
        const auto appimage = make_appimage();
        Updater updater(settings({InstallKind::AppImage, appimage, {}}), m_runtime);
        const auto [content, signature] = release(10'000, false, c.comment);
        m_server.route(std::string("/files/") + c.served_as, 200, content);
        // The record is passed in directly because check() would never return an offer of 1.0.0 or
        // 0.9.0 to an updater running 1.0.0.
        UpdateInfo update{c.offered, "1.0.0", "", "", m_server.url() + "/files/" + c.served_as, signature};
        const auto installed = wait(updater.download_and_install(update, nullptr));
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(read_file(appimage), "old version");
        EXPECT_TRUE(cache_is_empty());
    }
}

// A download that stalls or grows past its bound fails, and the next one may start.
TEST_F(UpdaterTest, AStalledOrOversizedDownloadFailsAndReleasesTheUpdater) {
    const auto appimage = make_appimage();
    auto s = settings({InstallKind::AppImage, appimage, {}});
    // Short and small limits keep the test quick. The genuine file of 50,000 bytes stays below the
    // bound of 100,000, so it can still be installed at the end.
    s.stall_time = 2s;
    s.max_download_bytes = 100'000;
    Updater updater(s, m_runtime);
    const auto [content, signature] = release(50'000);
    publish(content, signature);
    ASSERT_TRUE(wait(updater.check()).has_value());

    TestHttpServer::Route stalled{200, content};
    stalled.fault = TestHttpServer::Fault::stall_mid_body;
    m_server.route("/files/t.AppImage", stalled);
    auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    // The text after the prefix is libcurl's own message for a transfer that falls below its speed
    // limit.
    EXPECT_TRUE(installed.error().starts_with("Update download failed: Operation too slow"))
        << installed.error();
    EXPECT_TRUE(cache_is_empty());

    TestHttpServer::Route oversized{200, content};
    oversized.repeat = 3; // announced and sent: 150,000 bytes
    m_server.route("/files/t.AppImage", oversized);
    installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "Update download failed: the response body is larger than 100000 bytes");
    EXPECT_TRUE(cache_is_empty());
    EXPECT_EQ(read_file(appimage), "old version");

    m_server.route("/files/t.AppImage", 200, content);
    // The same updater installs the update without another check, so neither failure left it busy
    // or made it forget what it had found.
    installed = wait(updater.download_and_install(nullptr));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_TRUE(read_file(appimage) == content);
}

// The download waits in a directory nobody else can change between verification and install.
TEST_F(UpdaterTest, TheCacheIsPrivateToTheUser) {
    const auto appimage = make_appimage();
    const auto [content, signature] = release(1000);
    publish(content, signature);
    Updater updater(settings({InstallKind::AppImage, appimage, {}}), m_runtime);
    ASSERT_TRUE(wait(updater.check()).has_value());
    ASSERT_TRUE(wait(updater.download_and_install(nullptr)).has_value());
    const auto cache = m_dir.path() / "cache";
    // The mask covers the read, write and execute bits of owner, group and others, so this demands
    // exactly mode 0700.
    EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all, fs::perms::owner_all);

    ::chmod(cache.c_str(), 0777);
    // The directory is now writable by everyone. The updater must refuse it instead of tightening
    // the mode and going on, since another user could already have put something there.
    const auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "Update download failed: the directory " + cache.string() + " is writable by other users");

    // Without HOME the password database still names the home; never a shared directory.
    const char* home = std::getenv("HOME");
    const std::string saved_home = home != nullptr ? home : "";
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const std::string saved_xdg = xdg != nullptr ? xdg : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    const auto fallback = default_cache_dir();
    // The environment is shared by the whole process, so it is restored before the expectations. A
    // variable that was not set stays unset instead of becoming an empty one.
    if (home != nullptr) {
        ::setenv("HOME", saved_home.c_str(), 1);
    }
    if (xdg != nullptr) {
        ::setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
    }
    EXPECT_FALSE(fallback.string().starts_with(fs::temp_directory_path().string())) << fallback;
    EXPECT_TRUE(fallback.string().ends_with("/.cache/com.tessalune.app/updates")) << fallback;
}

TEST(AtomicReplaceTest, ADirectoryThatTakesNoNewFileLeavesTheTargetAlone) {
    // Nobody, root included, can create a file in /proc.
    TempDir dir;
    // The source is an ordinary readable file, so the failure can only come from the target's
    // side.
    write_file(dir.path() / "new", "new");
    const auto before = read_file("/proc/version");
    // The new content is passed as an open descriptor, not as a path. The caller keeps ownership
    // and closes it afterwards.
    const int source = ::open((dir.path() / "new").c_str(), O_RDONLY | O_CLOEXEC);
    const auto replaced = replace_file_atomically(source, "/proc/version");
    ::close(source);
    ASSERT_FALSE(replaced.has_value());
    EXPECT_TRUE(replaced.error().starts_with("cannot replace /proc/version: ")) << replaced.error();
    EXPECT_EQ(read_file("/proc/version"), before);
}

// ---------------------------------------------------------------------------------------------
// PackageKit on the (private) system bus.

// Stands in for packagekitd, which cannot run here: it records what it was asked to install
// (and the file's content at that moment) and finishes the transaction as told.
class PackageKitPeer {
public:
    explicit PackageKitPeer(bool succeed) : m_succeed(succeed) {
        const char* system_bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (system_bus == nullptr) {
            throw std::runtime_error("run under tests/integration/updater/run.sh");
        }
        // The handler keeps a pointer to this object, so a PackageKitPeer must stay where it was
        // constructed.
        m_peer = std::make_unique<DBusTestPeer>(
            system_bus, "org.freedesktop.PackageKit",
            std::vector<std::string>{
                interface_xml("services/updater/dbus/org.freedesktop.PackageKit.xml"),
                interface_xml("services/updater/dbus/org.freedesktop.PackageKit.Transaction.xml")},
            [this](const std::string& path, const std::string& method, GVariant* parameters,
                   const std::string&) { return call(path, method, parameters); });
        m_peer->add_object("/org/freedesktop/PackageKit", "org.freedesktop.PackageKit");
    }

    std::vector<std::string> paths;
    std::vector<std::string> contents;
    // Starts at a value the updater is not expected to send, so that finding 0 later proves the
    // flags really arrived over the bus.
    std::uint64_t flags = 99;

private:
    // Answers the two steps of an installation: CreateTransaction returns the path of a new
    // object, and the next call, made on that object, carries the flags and the list of files.
    GVariant* call(const std::string& path, const std::string& method, GVariant* parameters) {
        if (method == "CreateTransaction") {
            // Numbers the transactions tid_1, tid_2 and so on. The object is added before its path
            // is returned, so the client can call it at once.
            const auto transaction = fmt::format("/org/freedesktop/PackageKit/tid_{}", ++m_transactions);
            m_peer->add_object(transaction, "org.freedesktop.PackageKit.Transaction");
            return g_variant_new("(o)", transaction.c_str());
        }
        GVariantIter* files = nullptr;
        g_variant_get(parameters, "(tas)", &flags, &files);
        const gchar* file = nullptr;
        // With "&s" the text is only borrowed from the message, so emplace_back makes a copy that
        // lasts. The file is read here because the updater empties its cache once the installation
        // is over.
        while (g_variant_iter_next(files, "&s", &file)) {
            paths.emplace_back(file);
            contents.push_back(read_file(file));
        }
        g_variant_iter_free(files);
        const auto transaction = "org.freedesktop.PackageKit.Transaction";
        // The error is sent before Finished, because Finished ends the transaction and a client
        // may stop listening then. Both signals go out before the method returns, so the client
        // must have subscribed before it makes the call.
        if (!m_succeed) {
            m_peer->emit(path, transaction, "ErrorCode",
                         g_variant_new("(us)", 7U, "dependency tessalune-libs is missing"));
        }
        m_peer->emit(path, transaction, "Finished", g_variant_new("(uu)", m_succeed ? 1U : 2U, 10U));
        return nullptr;
    }

    bool m_succeed;
    int m_transactions = 0;
    // Declared last and so destroyed first: the handler cannot be called once the members it
    // writes to are gone.
    std::unique_ptr<DBusTestPeer> m_peer;
};

TEST_F(UpdaterTest, APackageInstallationHandsTheVerifiedPackageToPackageKit) {
    PackageKitPeer packagekit(true);
    // The trusted comment must name the .deb file under which it is published; the default of
    // release() names t.AppImage and would be rejected.
    const auto [content, signature] =
        release(50'000, false, "version:1.1.0 file:tessalune-desktop_1.1.0_amd64.deb");
    publish(content, signature, "tessalune-desktop_1.1.0_amd64.deb");
    Updater updater(settings({InstallKind::Package, {}, {}}), m_runtime);
    ASSERT_TRUE(wait(updater.check()).has_value());
    const auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_TRUE(installed.has_value()) << installed.error();
    ASSERT_EQ(packagekit.paths.size(), 1U);
    // The package keeps its published file name in the cache, so PackageKit gets a path with the
    // proper .deb ending.
    EXPECT_EQ(packagekit.paths[0], (m_dir.path() / "cache" / "tessalune-desktop_1.1.0_amd64.deb").string());
    EXPECT_TRUE(packagekit.contents[0] == content);
    EXPECT_EQ(packagekit.flags, 0U);
    EXPECT_TRUE(cache_is_empty());
}

TEST_F(UpdaterTest, PackageKitFailuresAndAnUnverifiedPackageAreReported) {
    PackageKitPeer packagekit(false);
    const auto [content, signature] = release(5'000, false, "version:1.1.0 file:t.deb");
    publish(content, signature, "t.deb");
    Updater updater(settings({InstallKind::Package, {}, {}}), m_runtime);
    ASSERT_TRUE(wait(updater.check()).has_value());
    auto installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    // The reason is the text from the ErrorCode signal, placed after the updater's own prefix.
    EXPECT_EQ(installed.error(), "Update install failed: PackageKit could not install the package: "
                                 "dependency tessalune-libs is missing");

    // A package that fails verification never reaches PackageKit.
    publish(content + "tail", signature, "t.deb");
    installed = wait(updater.download_and_install(nullptr));
    ASSERT_FALSE(installed.has_value());
    // The one path is from the first attempt. The second used the remembered update with the same
    // URL and signature, but the served bytes had grown by "tail", so it stopped at verification.
    EXPECT_EQ(packagekit.paths.size(), 1U);
}

TEST(PackageKitTest, AMissingPackageKitIsAClearFailure) {
    // Nothing owns the name on this bus.
    const auto installed = install_with_packagekit("/nonexistent.deb", 5s);
    ASSERT_FALSE(installed.has_value());
    // Only the beginning is fixed, because the bus supplies the rest of the message.
    EXPECT_TRUE(installed.error().starts_with("PackageKit is not available: ")) << installed.error();
}

} // namespace
