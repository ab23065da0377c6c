#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessalune::testing {

// A real, scripted HTTP/1.1 backend on 127.0.0.1 and an ephemeral port. Each path answers
// with the status and body a test sets (404 "{}" for the rest), optionally after a delay;
// connections are kept alive, and every request is recorded with its headers and the
// connection it came on. One thread per connection is plenty for tests; the threads of closed
// connections are joined as new ones arrive, so a long soak does not pile them up.
//
// A script, when set, answers every request instead of the routes, and can make the answer
// misbehave (see Fault); requests it answers are not recorded, so a run of any length keeps
// the server's memory flat.
class TestHttpServer {
public:
    using Clock = std::chrono::steady_clock;

    // How an answer goes wrong on the wire.
    enum class Fault {
        none,
        // The request is read, then the connection is reset without a byte of answer.
        reset_at_once,
        // The head (with the full Content-Length) and half the body are sent, then the
        // connection is reset.
        reset_mid_body,
        // The head and half the body are sent, then nothing more until the client hangs up.
        stall_mid_body,
    };

    struct Route {
        int status = 200;
        std::string body;
        std::chrono::milliseconds delay{0};
        Fault fault = Fault::none;
        // The body is sent this many times over, for bodies too large to hold as one string.
        std::size_t repeat = 1;
    };

    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int connection = 0;
        Clock::time_point at;

        // The first header of that name (case-insensitive), or "" when absent.
        std::string header(std::string_view name) const {
            for (const auto& [key, value] : headers) {
                if (equal_ignoring_case(key, name)) {
                    return value;
                }
            }
            return {};
        }
        bool has_header(std::string_view name) const {
            return std::ranges::any_of(headers,
                                       [&](const auto& h) { return equal_ignoring_case(h.first, name); });
        }
    };

    TestHttpServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listener < 0) {
            throw std::runtime_error("socket failed");
        }
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0) {
            ::close(m_listener);
            throw std::runtime_error("bind or listen failed");
        }
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~TestHttpServer() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (int fd : m_open) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listener);
        std::map<int, std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            threads.swap(m_threads);
        }
        for (auto& [id, thread] : threads) {
            thread.join();
        }
    }

    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void route(std::string path, int status, std::string body,
               std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
        std::lock_guard lock(m_mutex);
        m_routes[std::move(path)] = Route{status, std::move(body), delay};
    }

    void route(std::string path, Route answer) {
        std::lock_guard lock(m_mutex);
        m_routes[std::move(path)] = std::move(answer);
    }

    using Script = std::function<Route(const Request&)>;

    // Answers every later request with script(request), from the connection's thread.
    void script(Script answer) {
        std::lock_guard lock(m_mutex);
        m_script = std::move(answer);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    void clear_requests() {
        std::lock_guard lock(m_mutex);
        m_requests.clear();
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& request : requests()) {
            out.push_back(request.path);
        }
        return out;
    }

    std::size_t count(std::string_view path) const {
        std::lock_guard lock(m_mutex);
        return static_cast<std::size_t>(
            std::ranges::count_if(m_requests, [&](const Request& r) { return r.path == path; }));
    }

    // Waits, with a deadline, until predicate(requests) holds.
    template <class Predicate>
    bool wait_until(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return predicate(m_requests); });
    }

    bool wait_for_count(std::string_view path, std::size_t n) {
        return wait_until([&](const std::vector<Request>& all) {
            return static_cast<std::size_t>(
                       std::ranges::count_if(all, [&](const Request& r) { return r.path == path; })) >= n;
        });
    }

    int connections_accepted() const { return m_connections.load(); }
    int connections_closed() const { return m_closed.load(); }

    // Waits, with a deadline, until as many connections have been closed by either side.
    bool wait_for_closed(int n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_closed.load() >= n; });
    }

private:
    static bool equal_ignoring_case(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            const int id = ++m_connections;
            m_open.push_back(fd);
            m_threads.emplace(id, std::thread([this, fd, id] { serve(fd, id); }));
            // Threads whose connection has ended have nothing left to do but return.
            for (const int ended : std::exchange(m_ended, {})) {
                if (auto node = m_threads.extract(ended)) {
                    node.mapped().join();
                }
            }
        }
    }

    void serve(int fd, int connection) {
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const auto end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                const auto got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    break;
                }
                buffer.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            Request request = parse(buffer.substr(0, end), connection);
            buffer.erase(0, end + 4);
            Route route{404, "{}", std::chrono::milliseconds(0)};
            Script scripted;
            {
                std::lock_guard lock(m_mutex);
                scripted = m_script;
                if (!scripted) {
                    if (auto it = m_routes.find(request.path); it != m_routes.end()) {
                        route = it->second;
                    }
                    m_requests.push_back(request);
                }
            }
            if (scripted) {
                route = scripted(request);
            }
            m_changed.notify_all();
            if (route.delay.count() > 0 && !wait_out(fd, route.delay)) {
                break;
            }
            if (route.fault == Fault::stall_mid_body) {
                send_all(fd, head_of(route) + route.body.substr(0, route.body.size() / 2));
                wait_out(fd, std::chrono::minutes(10));
                break;
            }
            if (!answer(fd, route)) {
                break;
            }
        }
        {
            std::lock_guard lock(m_mutex);
            std::erase(m_open, fd);
            ++m_closed;
            m_ended.push_back(connection);
        }
        m_changed.notify_all();
        ::close(fd);
    }

    // Sends the route's answer; false when the connection is to end, by fault or failure.
    static bool answer(int fd, const Route& route) {
        if (route.fault == Fault::reset_at_once) {
            reset(fd);
            return false;
        }
        const std::string head = head_of(route);
        // The head goes out in one write with the (first) body: a small answer split in two
        // writes would wait for the client's delayed acknowledgement of the first.
        if (route.fault == Fault::reset_mid_body) {
            send_all(fd, head + route.body.substr(0, route.body.size() / 2));
            reset(fd);
            return false;
        }
        if (!send_all(fd, route.repeat == 0 ? head : head + route.body)) {
            return false;
        }
        for (std::size_t i = 1; i < route.repeat; ++i) {
            if (!send_all(fd, route.body)) {
                return false;
            }
        }
        return true;
    }

    static std::string head_of(const Route& route) {
        const std::size_t length = route.body.size() * route.repeat;
        return "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\n" +
               "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }

    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0) {
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // A zero linger time makes the close that follows send a reset instead of an orderly end.
    static void reset(int fd) {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }

    // Sits out a response delay; false when the server stops or the client hangs up first,
    // which a test of an abandoned request observes as a closed connection.
    bool wait_out(int fd, std::chrono::milliseconds delay) {
        const auto until = Clock::now() + delay;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) {
                    return false;
                }
            }
            pollfd watched{fd, POLLRDHUP, 0};
            if (::poll(&watched, 1, 10) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                return false;
            }
        }
        return true;
    }

    static Request parse(const std::string& head, int connection) {
        Request request;
        request.connection = connection;
        request.at = Clock::now();
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto space = first.find(' ');
        const auto second_space = first.find(' ', space + 1);
        request.method = first.substr(0, space);
        request.path = first.substr(space + 1, second_space - space - 1);
        while (line_end != std::string::npos) {
            const auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string line =
                head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), std::move(value));
        }
        return request;
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    std::map<std::string, Route, std::less<>> m_routes;
    Script m_script;
    std::vector<Request> m_requests;
    std::vector<int> m_open;
    // Connection threads by connection number, and the numbers of those that have ended.
    std::map<int, std::thread> m_threads;
    std::vector<int> m_ended;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_closed{0};
};

// A port on 127.0.0.1 where nothing listens: one the kernel just handed out and took back.
inline std::uint16_t unused_local_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A URL on 127.0.0.1 where nothing listens.
inline std::string unused_local_url() {
    return "http://127.0.0.1:" + std::to_string(unused_local_port());
}

} // namespace tessalune::testing
