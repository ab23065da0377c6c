/*
 * Starts an outside proxy program for a test and holds it until the object goes. The constructor
 * picks a port, makes a private directory for the configuration and the log, spawns the child with
 * its output sent to that log, and returns only once the port accepts a connection. A child that
 * cannot be spawned, exits early or stays deaf ends in an exception that carries the reason. The
 * destructor stops and reaps the child before it removes the directory.
 */
#pragma once

#include "support/conditions.hpp"
#include "support/test_http_server.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tessalune::testing {

// A real proxy for a test, on a free port of 127.0.0.1: Debian's tinyproxy (HTTP) or microsocks
// (SOCKS5). What it logs goes to a file that log() reads; it is stopped with the object. A proxy
// that is not installed or does not start throws, which fails the test: scripts/install-deps.sh
// installs both.
class ProxyPeer {
public:
    enum class Kind { Http, Socks5 };

    explicit ProxyPeer(Kind kind) : m_port(unused_local_port()) {
        // Process id and serial together keep directories apart, between test processes running at
        // once and between objects in one process: 4711-1, then 4711-2.
        static int serial = 0;
        m_dir = std::filesystem::temp_directory_path() /
                ("tessalune-proxy-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        std::filesystem::create_directories(m_dir);
        const std::string port = std::to_string(m_port);
        std::vector<std::string> argv;
        if (kind == Kind::Http) {
            const auto config = m_dir / "tinyproxy.conf";
            // The temporary stream is closed at the end of this statement, so the configuration is
            // complete on disk before the child starts.
            std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\n"
                                  << "LogLevel Info\nAllow 127.0.0.1\n";
            // -d: in the foreground, logging to standard output.
            argv = {"tinyproxy", "-d", "-c", config.string()};
        } else {
            argv = {"microsocks", "-i", "127.0.0.1", "-p", port};
        }
        start(argv);
    }

    ~ProxyPeer() {
        // With -1, kill would signal every process it may reach, so a child that is absent or
        // already reaped must not get here.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        // The error_code overload reports a failed removal instead of throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    ProxyPeer(const ProxyPeer&) = delete;
    ProxyPeer& operator=(const ProxyPeer&) = delete;

    std::uint16_t port() const { return m_port; }

    std::string log() const {
        std::ifstream in(m_dir / "log");
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    void start(const std::vector<std::string>& argv) {
        const std::string log_path = (m_dir / "log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // The actions run in the child in the order added: standard error copies standard output,
        // which must already point at the log.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& arg : argv) {
            // These pointers borrow the strings of argv, which must stay unchanged until the spawn
            // returns.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        // posix_spawnp searches PATH and returns the error number itself, hence strerror(failed)
        // rather than errno.
        const int failed = ::posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            m_pid = -1;
            throw std::runtime_error(argv[0] + " cannot be started (scripts/install-deps.sh installs it): " +
                                     std::strerror(failed));
        }
        bool exited = false;
        const bool listening = wait_until([&] {
            // WNOHANG yields 0 while the child runs and its pid once it has exited, which also
            // reaps it. An exit ends the wait with true as well, so exited has to be tested
            // separately below.
            exited = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            return exited || accepts_connections();
        });
        if (exited || !listening) {
            if (exited) {
                m_pid = -1;
            }
            throw std::runtime_error(argv[0] + " did not start listening; it logged:\n" + log());
        }
    }

    bool accepts_connections() const {
        // Each attempt takes a new socket. The successful one is a real connection that the proxy
        // sees too.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return connected;
    }

    std::uint16_t m_port;
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
};

} // namespace tessalune::testing
