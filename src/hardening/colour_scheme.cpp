#include "hardening/colour_scheme.hpp"

#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessalune::hardening {

namespace {

class Pipe {
public:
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
    int write_end() const { return m_fds[1]; }
    void close_read() { close_fd(m_fds[0]); }
    void close_write() { close_fd(m_fds[1]); }

private:
    static void close_fd(int& fd) {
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

std::expected<std::string, std::string> run_capturing_output(const std::vector<std::string>& argv) {
    Pipe output;
    if (!output.ok()) {
        return std::unexpected(os_error_text(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return std::unexpected(os_error_text(spawned));
    }
    output.close_write();

    std::string collected;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(output.read_end(), buffer, sizeof buffer);
        if (n > 0) {
            collected.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::unexpected(os_error_text(errno));
        }
    }
    return collected;
}

std::string theme_from_reply(std::string_view reply) {
    // Invalid UTF-8 is replaced, never turned into a "1", so looking at the raw bytes for the
    // ASCII digit gives the same answer as looking at the decoded text.
    return reply.find('1') != std::string_view::npos ? "dark" : "light";
}

std::optional<std::string> detect_colour_scheme() {
    auto reply = run_capturing_output(colour_scheme_query());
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
