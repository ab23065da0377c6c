/*
 * The tests check the text of a log line, the level below which records are dropped, where the log
 * file lives, how it rotates, and that logging holds up while it is set up again. Most of them
 * call init() with chosen outputs, log through the free functions, and read the result back from a
 * string sink, a file or captured stdout. The logger is shared by the whole process, so the
 * fixture puts the default outputs back after each of its tests. format_line() is first checked
 * against fixed text and then serves as the reference for real records.
 */
#include "support/conditions.hpp"
#include "support/logging.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tessalune::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

using testing::ScopedEnv;

// The newline that ends the last record adds no empty line, and empty text gives no lines, so the
// size of the result is the number of records.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Runs every test in a zone far from UTC, so a formatter that slipped back to local time shows up in
// both the date and the time.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and the test name keep tests that run side by side in separate
        // directories. Anything left by an earlier process with the same id is removed first.
        m_dir = fs::temp_directory_path() /
                ("tessalune-logging-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }

    void TearDown() override {
        // Back to the program's default outputs, which also releases the capture sink and the files.
        init(LogOptions{});
        fs::remove_all(m_dir);
    }

    // Each call passes the same sink, so records written before and after a repeated init() end up
    // in one stream.
    LogOptions captured_only() const {
        LogOptions options;
        options.to_stdout = false;
        options.extra_sinks = {m_sink};
        return options;
    }

    // Empties the buffer, so the next call returns just what was logged since. It reads the stream
    // without the sink's lock, so writer threads must have finished by then.
    std::string take_captured() {
        std::string text = m_captured.str();
        m_captured.str({});
        return text;
    }

    // This zone is five and a half hours ahead of UTC, so a local time would have wrong minutes as
    // well as a wrong hour.
    ScopedEnv m_tz{"TZ", "Asia/Kolkata"};
    fs::path m_dir;
    // Must stay declared before m_sink, which is built with a reference to this stream and has to
    // be destroyed before it.
    std::ostringstream m_captured;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(m_captured);
};

TEST_F(LoggingTest, FormatsFixedRecordsInUtcAndVerbatim) {
    // 23:04:05 UTC is already 04:34:05 on the next day in Asia/Kolkata.
    const auto time = std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + 23h + 4min + 5s + 678ms;
    struct Case {
        Level level;
        Target target;
        std::string_view message;
        std::string_view expected;
    };
    // The braces and %v mean something to the formatting library and to spdlog patterns, so these
    // rows show that a message is not treated as a format. The time's 678 ms do not appear in any
    // expected line.
    const Case cases[] = {
        {Level::Info, Target::Desktop, "hello", "[2024-03-09][23:04:05][INFO][tessalune_desktop] hello\n"},
        {Level::Warn, Target::PlatformHardening, "seccomp off",
         "[2024-03-09][23:04:05][WARN][tessalune_desktop::platform_hardening] seccomp off\n"},
        {Level::Error, Target::Desktop, "e", "[2024-03-09][23:04:05][ERROR][tessalune_desktop] e\n"},
        {Level::Debug, Target::Desktop, "d", "[2024-03-09][23:04:05][DEBUG][tessalune_desktop] d\n"},
        {Level::Trace, Target::Desktop, "t", "[2024-03-09][23:04:05][TRACE][tessalune_desktop] t\n"},
        {Level::Info, Target::Desktop, "{} {0} {:x} %v 100%",
         "[2024-03-09][23:04:05][INFO][tessalune_desktop] {} {0} {:x} %v 100%\n"},
        {Level::Info, Target::Desktop, "sync — done → ok",
         "[2024-03-09][23:04:05][INFO][tessalune_desktop] sync — done → ok\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(time, c.level, c.target, c.message), c.expected) << c.message;
    }
}

TEST_F(LoggingTest, RealRecordHasTheLineShape) {
    init(captured_only());
    info(Target::Desktop, "hello");

    const auto lines = split_lines(take_captured());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[tessalune_desktop\] hello$)")))
        << lines[0];
}

// Each record either vanishes (below Info) or comes out byte for byte as format_line() renders it at
// the moment it was written.
TEST_F(LoggingTest, RecordsMatchThePureFormatterAndDropBelowInfo) {
    struct Case {
        Level level;
        Target target;
        std::string_view message;
        bool written;
    };
    const Case cases[] = {
        {Level::Info, Target::Desktop, "hello", true},
        {Level::Warn, Target::PlatformHardening, "sandbox weakened", true},
        {Level::Error, Target::PlatformHardening, "failed", true},
        {Level::Debug, Target::Desktop, "dropped", false},
        {Level::Trace, Target::PlatformHardening, "dropped", false},
        {Level::Info, Target::Desktop, "literal {} and {0}", true},
        {Level::Warn, Target::Desktop, "a — b → c", true},
    };
    init(captured_only());
    for (const auto& c : cases) {
        // The clock may tick over while the record is written. A call that starts at 12:00:00.999
        // and ends at 12:00:01.001 may carry either second, so both renderings are accepted below.
        const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
        log(c.level, c.target, c.message);
        const auto after = std::chrono::floor<std::chrono::seconds>(system_clock::now());

        // Taken after each record, so the text holds this record alone and an empty string means
        // it was dropped.
        const std::string line = take_captured();
        if (!c.written) {
            EXPECT_EQ(line, "") << c.message;
            continue;
        }
        EXPECT_THAT(line, ::testing::AnyOf(format_line(before, c.level, c.target, c.message),
                                           format_line(after, c.level, c.target, c.message)));
    }
}

TEST_F(LoggingTest, WritesToTheLogFileInTheDataHome) {
    const ScopedEnv xdg("XDG_DATA_HOME", m_dir.string());
    const fs::path file = default_log_file();
    ASSERT_EQ(file, m_dir / "com.tessalune.app" / "logs" / "tessalune-desktop.log");

    LogOptions options;
    options.to_stdout = false;
    options.file = file;
    // Only m_dir exists so far, so init() has to create the directories above the log file itself.
    ASSERT_TRUE(init(options));
    info(Target::Desktop, "started");
    warn(Target::PlatformHardening, "no sandbox");

    // Read without any flush or re-init: every record must already be on disk.
    const auto lines = split_lines(read_file(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::EndsWith("][INFO][tessalune_desktop] started"));
    EXPECT_THAT(lines[1], ::testing::EndsWith("][WARN][tessalune_desktop::platform_hardening] no sandbox"));
}

TEST_F(LoggingTest, DataHomeFallsBackToHomeUnlessAbsolute) {
    const ScopedEnv home("HOME", (m_dir / "home").string());
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected_base;
    };
    // An unset, empty or relative XDG_DATA_HOME gives the same base under HOME; just the absolute
    // path in the last row is used as it stands.
    const Case cases[] = {
        {std::nullopt, m_dir / "home" / ".local" / "share"},
        {"", m_dir / "home" / ".local" / "share"},
        {"relative/data", m_dir / "home" / ".local" / "share"},
        {(m_dir / "data").string(), m_dir / "data"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each override ends with its own row.
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(default_log_file(),
                  c.expected_base / "com.tessalune.app" / "logs" / "tessalune-desktop.log")
            << c.xdg.value_or("(unset)");
    }
}

TEST_F(LoggingTest, StdoutKeepsWorkingWhenTheFileCannotBeOpened) {
    // A regular file where a directory is needed defeats the open even for root.
    std::ofstream(m_dir / "blocker") << "x";
    LogOptions options;
    options.file = m_dir / "blocker" / "logs" / "tessalune-desktop.log";

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures are already running, so a complaint printed by init() itself would be caught
    // too. A false result reports the file that failed to open, while stdout stays in use.
    const bool opened = init(options);
    info(Target::Desktop, "still here");
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_FALSE(opened);
    EXPECT_THAT(out, ::testing::EndsWith("][INFO][tessalune_desktop] still here\n"));
    // The failed open is reported through the return value alone, with nothing printed to stderr.
    EXPECT_EQ(err, "");
}

TEST_F(LoggingTest, RotationKeepsExactlyOneRotatedFile) {
    const fs::path logs = m_dir / "logs";
    LogOptions options;
    options.to_stdout = false;
    options.file = logs / "tessalune-desktop.log";
    ASSERT_TRUE(init(options));

    // A record with a three-digit number takes 153 bytes: 48 up to the message, 100 of payload, a
    // space, three digits and the newline. The thousand records come to about 153,000 bytes, which
    // must exceed kDefaultMaxFileSize for a rotated file to appear at all.
    const std::string payload(100, 'x');
    for (int i = 0; i < 1000; ++i) {
        info(Target::Desktop, payload + " " + std::to_string(i));
    }

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) {
        names.insert(entry.path().filename().string());
    }
    // Comparing the exact set of names also rules out a second rotated file.
    EXPECT_EQ(names, (std::set<std::string>{"tessalune-desktop.log", "tessalune-desktop.1.log"}));
    EXPECT_LE(fs::file_size(logs / "tessalune-desktop.log"), kDefaultMaxFileSize);
    EXPECT_LE(fs::file_size(logs / "tessalune-desktop.1.log"), kDefaultMaxFileSize);
    // The newest record must be in the current file, not in the rotated one.
    EXPECT_THAT(read_file(logs / "tessalune-desktop.log"), ::testing::EndsWith(payload + " 999\n"));
}

// Writers race against repeated re-initialisation: no record may be lost or torn, because every logger
// ever installed shares the capture sink.
TEST_F(LoggingTest, ConcurrentRecordsStayWholeAcrossReinit) {
    constexpr int kWorkers = 4;
    constexpr int kRecords = 200;
    init(captured_only());
    {
        // The threads join when this scope ends, so the writers are done before the captured text
        // is read.
        std::vector<std::jthread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // The worker's number is captured by value, because the loop changes it while the
            // threads run.
            workers.emplace_back([w] {
                for (int r = 0; r < kRecords; ++r) {
                    info(Target::Desktop, "worker " + std::to_string(w) + " record " + std::to_string(r));
                }
            });
        }
        // Runs on the test's thread while the workers are logging, so records can arrive before,
        // during and after a change of logger.
        for (int i = 0; i < 20; ++i) {
            init(captured_only());
        }
    }

    // Matches a whole line, so two records mixed together or one cut short fail the test. The
    // group keeps just the part that identifies the record, such as "worker 2 record 17".
    const std::regex shape(
        R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[tessalune_desktop\] (worker \d+ record \d+)$)");
    std::set<std::string> seen;
    for (const auto& line : split_lines(take_captured())) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        seen.insert(match[1]);
    }
    // Four workers with 200 records each make 800 different texts, so a lost record leaves the set
    // too small.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWorkers * kRecords));
}

// A fresh process is the only place without an init() call behind it, so the check runs in a
// re-executed child; its stdout is pointed at stderr, which the death-test machinery inspects.
TEST(LoggingDeathTest, WritesToStdoutBeforeInit) {
    // The style is a setting of the whole process, so the old value is kept and put back at the
    // end for the tests that follow.
    const std::string old_style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 0 and its output must match. The pattern spells out [0-9]
    // because the POSIX expressions that the test library uses here have no \d. The braces in the
    // message must come through untouched, as they do after init().
    EXPECT_EXIT(
        {
            // Whatever the test runner buffered so far goes to the real stdout, not into the match.
            std::fflush(stdout);
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
            warn(Target::PlatformHardening, "early {}");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        R"(^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[WARN\]\[tessalune_desktop::platform_hardening\] early \{\})");
    GTEST_FLAG_SET(death_test_style, old_style);
}

} // namespace
} // namespace tessalune::logging
