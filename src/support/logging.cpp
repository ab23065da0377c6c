/*
 * Turns records into lines and sends them to standard output, a rotating file and extra sinks, as
 * the options ask. init() has the one Service build a logger per target over a shared set of
 * sinks; log() fetches its target's logger under the mutex and writes after releasing it. When
 * log() runs before init(), the Service builds default outputs on demand, and a later init()
 * replaces them. log() does not escape, so text from outside has to pass through escape_message()
 * first.
 */
#include "support/logging.hpp"

#include "config/build_config.hpp"
#include "config/profile.hpp"
#include "support/xdg.hpp"

#include <array>
#include <cstdlib>
#include <exception>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <system_error>

namespace tessalune::logging {
namespace {

// spdlog has no upper-case level names, so '%*' (unused by its pattern language) stands for ours.
constexpr char kLevelFlag = '*';
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%*][%n] %v";
// The one cut-off for log(), for the loggers' own level and for flushing, so a record that gets
// written is also flushed.
constexpr spdlog::level::level_enum kThreshold = spdlog::level::info;
constexpr std::size_t kRotatedFiles = 1;
// Has to match the number of Target values, which index the logger array without a bounds check.
constexpr std::size_t kTargetCount = 3;

constexpr std::string_view upper_level_name(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace:
        return "TRACE";
    case spdlog::level::debug:
        return "DEBUG";
    case spdlog::level::info:
        return "INFO";
    case spdlog::level::warn:
        return "WARN";
    case spdlog::level::err:
        return "ERROR";
    case spdlog::level::critical:
        return "CRITICAL";
    case spdlog::level::off:
    case spdlog::level::n_levels:
        break;
    }
    return "";
}

// Prints the level where kPattern has the custom flag. spdlog copies custom flags through clone();
// as this one holds no state, a fresh object is a full copy.
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view name = upper_level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<UpperLevelFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // add_flag comes first because set_pattern compiles the pattern at once and looks up the
    // custom flags while doing so.
    formatter->add_flag<UpperLevelFlag>(kLevelFlag).set_pattern(kPattern);
    return formatter;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Trace:
        return spdlog::level::trace;
    case Level::Debug:
        return spdlog::level::debug;
    case Level::Info:
        return spdlog::level::info;
    case Level::Warn:
        return spdlog::level::warn;
    case Level::Error:
        return spdlog::level::err;
    }
    // A value outside the enum counts as an error, so it passes the threshold rather than
    // vanishing.
    return spdlog::level::err;
}

spdlog::string_view_t as_view(std::string_view text) {
    return {text.data(), text.size()};
}

spdlog::sink_ptr open_file_sink(const std::filesystem::path& file, std::size_t max_size) {
    // The sink creates the missing directories itself and throws when it cannot open the file.
    try {
        return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), max_size, kRotatedFiles);
    } catch (const std::exception&) {
        return nullptr;
    }
}

using Loggers = std::array<std::shared_ptr<spdlog::logger>, kTargetCount>;

// file_opened turns false only for a file that was asked for and failed; it stays true when
// options.file is unset. The other sinks are set up either way.
Loggers build_loggers(const LogOptions& options, bool& file_opened) {
    std::vector<spdlog::sink_ptr> sinks;
    if (options.to_stdout) {
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    }
    file_opened = true;
    if (options.file) {
        if (auto file = open_file_sink(*options.file, options.max_file_size)) {
            sinks.push_back(std::move(file));
        } else {
            file_opened = false;
        }
    }
    for (const auto& sink : options.extra_sinks) {
        if (sink) {
            sinks.push_back(sink);
        }
    }
    // The formatter belongs to the sinks, which both targets share; the logger only supplies its name.
    for (const auto& sink : sinks) {
        // set_formatter takes ownership, so each sink gets its own formatter; one that an extra
        // sink brought along is replaced.
        sink->set_formatter(make_formatter());
    }

    Loggers loggers;
    for (std::size_t index = 0; index < kTargetCount; ++index) {
        const std::string_view name = target_name(static_cast<Target>(index));
        auto logger = std::make_shared<spdlog::logger>(std::string(name), sinks.begin(), sinks.end());
        logger->set_level(kThreshold);
        // Flushing every record keeps the file current for readers and intact across abort().
        logger->flush_on(kThreshold);
        loggers[index] = std::move(logger);
    }
    return loggers;
}

// Callers copy a logger out under the lock and write outside it, so a concurrent init() never pulls
// a logger from under a writer: the old one lives until its last record is out.
class Service {
public:
    // If building throws, m_loggers stays empty and the next logger() call falls back to the
    // default outputs.
    bool install(const LogOptions& options) {
        const std::lock_guard lock(m_mutex);
        // Drop the old outputs first so a re-opened file is not held twice.
        m_loggers.reset();
        bool file_opened = false;
        m_loggers = build_loggers(options, file_opened);
        return file_opened;
    }

    std::shared_ptr<spdlog::logger> logger(Target target) {
        const std::lock_guard lock(m_mutex);
        if (!m_loggers) {
            bool file_opened = false;
            m_loggers = build_loggers(LogOptions{}, file_opened);
        }
        return (*m_loggers)[static_cast<std::size_t>(target)];
    }

private:
    std::mutex m_mutex;
    std::optional<Loggers> m_loggers;
};

Service& service() {
    // Never destroyed, so code running in static destructors can still log.
    static auto* instance = new Service();
    return *instance;
}

} // namespace

std::string_view target_name(Target target) {
    switch (target) {
    case Target::Desktop:
        return "tessalune_desktop";
    case Target::PlatformHardening:
        return "tessalune_desktop::platform_hardening";
    case Target::Webview:
        return "webview";
    }
    return "tessalune_desktop";
}

// Goes through the UTF-8 text by bytes and recognises only the sequences it escapes; other bytes,
// malformed ones included, are copied as they are. Escaping the backslash itself keeps a literal
// "\n" in the input distinct from an escaped line break.
std::string escape_message(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    for (std::size_t i = 0; i < message.size(); ++i) {
        const auto byte = static_cast<unsigned char>(message[i]);
        const std::string_view rest = message.substr(i);
        // Zero at the end of the text, so a lone final 0xC2 fails the range test below and is
        // copied.
        const auto next = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0U;
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            // U+0080 to U+009F, the C1 controls: CSI (U+009B) and OSC (U+009D) start terminal
            // sequences just as ESC [ and ESC ] do.
            out += fmt::format("\\u{{{:x}}}", next);
            i += 1;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            // The two separators differ only in their third byte. The step of two below and the
            // loop's own increment pass over all three.
            out += rest[2] == '\xA8' ? "\\u{2028}" : "\\u{2029}";
            i += 2;
        } else {
            out.push_back(message[i]);
        }
    }
    return out;
}

std::filesystem::path default_log_file() {
    const auto data = config::profile_directory(xdg::BaseDir::Data);
    if (!data) {
        // An empty path is not an unset LogOptions::file: passed on in the options, it would be
        // tried as a file name.
        return {};
    }
    return *data / "logs" / (std::string(config::kPackageName) + ".log");
}

bool init(const LogOptions& options) {
    return service().install(options);
}

void log(Level level, Target target, std::string_view message) {
    const auto spdlog_level = to_spdlog(level);
    // Checked before service() is reached, so a dropped record neither takes the lock nor creates
    // the default outputs.
    if (spdlog_level < kThreshold) {
        return;
    }
    service().logger(target)->log(spdlog_level, as_view(message));
}

// Bypasses the loggers and their threshold, so even a Debug record, which log() would drop, yields
// a line. The record only refers to message; the text is copied out before returning.
std::string format_line(std::chrono::system_clock::time_point time, Level level, Target target,
                        std::string_view message) {
    const spdlog::details::log_msg record(time, spdlog::source_loc{}, as_view(target_name(target)),
                                          to_spdlog(level), as_view(message));
    spdlog::memory_buf_t buffer;
    make_formatter()->format(record, buffer);
    return {buffer.data(), buffer.size()};
}

} // namespace tessalune::logging
