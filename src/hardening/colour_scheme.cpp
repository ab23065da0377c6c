/*
 * Starts a helper program whose standard output is read later, and uses it to ask the desktop
 * portal for its colour scheme. CapturedChild::spawn connects the child to a pipe and returns at
 * once, so the caller can do other work until collect reads that pipe to its end and reaps the
 * process. The returned object owns both the process id and the read end; moving it passes them
 * on, and collect gives them up, so its result can be had only once. A failed start is kept as
 * text in the object and comes out of collect.
 */
#include "hardening/colour_scheme.hpp"

#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace tessalune::hardening {

namespace {

class Pipe {
public:
    // Both ends are close-on-exec, so the child keeps only the copy made for its standard output.
    Pipe() {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return m_fds[0] >= 0; }
    int read_end() const { return m_fds[0]; }
    // Hands the read end to the caller, leaving -1 behind so that the destructor does not close it
    // too.
    int release_read() { return std::exchange(m_fds[0], -1); }
    int write_end() const { return m_fds[1]; }
    void close_read() { close_fd(m_fds[0]); }
    void close_write() { close_fd(m_fds[1]); }

private:
    static void close_fd(int& fd) {
        // The -1 mark makes closing repeatable: spawn closes the write end early and the
        // destructor then passes over it.
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    int m_fds[2];
};

} // namespace

std::vector<std::string> colour_scheme_query() {
    return {"busctl",
            "--user",
            "call",
            "org.freedesktop.portal.Desktop",
            "/org/freedesktop/portal/desktop",
            "org.freedesktop.portal.Settings",
            "Read",
            "ss",
            "org.freedesktop.appearance",
            "color-scheme"};
}

CapturedChild::CapturedChild(CapturedChild&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_output(std::exchange(other.m_output, -1)),
      m_error(std::move(other.m_error)) {}

CapturedChild& CapturedChild::operator=(CapturedChild&& other) noexcept {
    if (this != &other) {
        // The child held until now must be reaped before its fields are overwritten, or its
        // process id and descriptor would be lost. This waits without a limit.
        reap();
        m_pid = std::exchange(other.m_pid, -1);
        m_output = std::exchange(other.m_output, -1);
        m_error = std::move(other.m_error);
    }
    return *this;
}

CapturedChild::~CapturedChild() {
    reap();
}

void CapturedChild::reap() {
    // Collecting discards nothing the caller wanted: an abandoned child is still waited for,
    // so it never lingers as a zombie.
    if (m_pid > 0) {
        (void)collect();
    }
}

CapturedChild CapturedChild::spawn(const std::vector<std::string>& argv) {
    CapturedChild child;
    Pipe output;
    if (!output.ok()) {
        // errno is still the one from pipe2, since the failed constructor only stores -1 twice.
        // The process id stays -1, which is how collect recognises a child that never started.
        child.m_error = os_error_text(errno);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        // The pointers borrow from argv, which outlives the spawn call; the cast only satisfies
        // the C signature.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawnp returns its error number instead of setting errno.
        child.m_error = os_error_text(spawned);
        return child;
    }
    // While the parent held a write end, the pipe would never report end of file and collect would
    // wait forever.
    output.close_write();
    child.m_pid = pid;
    child.m_output = output.release_read();
    return child;
}

std::expected<std::string, std::string>
CapturedChild::collect(std::optional<std::chrono::milliseconds> limit) {
    if (m_pid <= 0) {
        return std::unexpected(m_error.empty() ? std::string("no child to collect") : m_error);
    }
    // One deadline covers the whole collection, so a child that trickles output cannot extend its
    // time with each chunk. Without a limit the value goes unused.
    const auto deadline =
        std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
    std::string collected;
    bool late = false;
    char buffer[4096];
    for (;;) {
        // The remaining time is rounded up, so 0.4 ms left still polls for 1 ms. Once nothing is
        // left poll is skipped and the child counts as late; a negative timeout would make poll
        // wait indefinitely.
        if (limit) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{.fd = m_output, .events = POLLIN, .revents = 0};
            const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
            if (polled < 0 && errno == EINTR) {
                continue;
            }
            if (polled == 0) {
                late = true;
                break;
            }
        }
        const auto n = ::read(m_output, buffer, sizeof buffer);
        if (n > 0) {
            collected.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(std::exchange(m_output, -1));
    // Clearing the id before waiting makes a later collect return an error and lets the destructor
    // skip the child.
    const pid_t pid = std::exchange(m_pid, -1);
    // A child that is late is not waited for any longer: it is ended, then reaped.
    if (late) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error_text(errno));
        }
    }
    // Output read before the deadline is dropped, so a partial reply is never taken for an answer.
    if (late) {
        return std::unexpected(fmt::format("no answer within {} ms", limit->count()));
    }
    return collected;
}

std::expected<std::string, std::string> run_capturing_output(const std::vector<std::string>& argv) {
    return CapturedChild::spawn(argv).collect();
}

// A reply of "v v u 1" gives "dark"; "v v u 2" and an empty reply give "light".
std::string theme_from_reply(std::string_view reply) {
    // Invalid UTF-8 is replaced, never turned into a "1", so looking at the raw bytes for the
    // ASCII digit gives the same answer as looking at the decoded text.
    return reply.find('1') != std::string_view::npos ? "dark" : "light";
}

CapturedChild start_colour_scheme_query() {
    return CapturedChild::spawn(colour_scheme_query());
}

std::optional<std::string> detect_colour_scheme(CapturedChild query) {
    auto reply = query.collect(kColourSchemeWait);
    if (!reply) {
        logging::warn(logging::Target::PlatformHardening,
                      "Could not detect Linux theme via D-Bus: " + reply.error());
        return std::nullopt;
    }
    auto theme = theme_from_reply(*reply);
    logging::info(logging::Target::PlatformHardening, "Linux theme detected via D-Bus portal: " + theme);
    return theme;
}

} // namespace tessalune::hardening
