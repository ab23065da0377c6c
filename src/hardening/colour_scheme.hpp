#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::hardening {

// The portal query: busctl, found through the search path, with these nine arguments.
std::vector<std::string> colour_scheme_query();

// A program found through the search path, started with empty standard input and its
// standard error discarded, whose standard output is collected when the caller is ready for
// it; the exit status is not examined. Destroying it uncollected still waits for the child.
class CapturedChild {
public:
    static CapturedChild spawn(const std::vector<std::string>& argv);
    CapturedChild(CapturedChild&& other) noexcept;
    CapturedChild& operator=(CapturedChild&& other) noexcept;
    ~CapturedChild();

    // Reads the child's output to its end and waits for it. With a limit, a child that has not
    // ended its output by then is killed and reaped, and the error says it was late. The error
    // is otherwise the system's description when it could not be started or waited for. Once
    // only.
    std::expected<std::string, std::string>
    collect(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    CapturedChild() = default;
    void reap();

    int m_pid = -1;
    int m_output = -1;
    std::string m_error;
};

// Runs a program found through the search path with empty standard input, collects its
// standard output and discards its standard error; the exit status is not examined. The
// error is the system's description when it cannot be started or waited for.
std::expected<std::string, std::string> run_capturing_output(const std::vector<std::string>& argv);

// "dark" when the reply holds the character "1" anywhere (decoded as UTF-8 with replacement),
// "light" otherwise.
std::string theme_from_reply(std::string_view reply);

// Starts the portal query. The start-up starts it first thing, so the child's exec, bus
// connection and round trip overlap the toolkit's and the web engine's own start-up rather
// than delaying the first navigation.
CapturedChild start_colour_scheme_query();

// How long the start-up waits for the portal's answer. Just after login the portal may still be
// starting, and a call to it can take D-Bus's default timeout (25 s): the window does not wait
// for that, it opens with the default theme.
inline constexpr std::chrono::milliseconds kColourSchemeWait{300};

// Collects the started query's answer, waiting at most kColourSchemeWait, and logs the
// outcome. nullopt when busctl could not be run or did not answer in time.
std::optional<std::string> detect_colour_scheme(CapturedChild query);

} // namespace tessalune::hardening
