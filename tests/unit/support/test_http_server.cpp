/*
 * One thread accepts connections and gives each its own serving thread, which reads request heads,
 * chooses a route or asks the script, and answers until either side ends the connection. The mutex
 * guards the routes, the script, the recorded requests and the lists of descriptors and threads;
 * the condition variable wakes tests that wait for requests or closings. Shutdown works by
 * shutting the sockets down, which makes blocked accept and recv calls return, and then joining
 * the threads.
 */
#include "support/test_http_server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tessalune::testing {

std::string TestHttpServer::Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equal_ignoring_case(key, name)) {
            return value;
        }
    }
    // A header that is present but empty gives the same result; has_header tells the two apart.
    return {};
}

bool TestHttpServer::Request::has_header(std::string_view name) const {
    return std::ranges::any_of(headers, [&](const auto& h) { return equal_ignoring_case(h.first, name); });
}

TestHttpServer::TestHttpServer() {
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
    // The bind asked for port 0, so the port the kernel chose has to be read back.
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, since the thread uses the listener at once.
    m_acceptor = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
    {
        // The flag and the shutdowns share one lock with accept_loop, so a new connection is
        // either in m_open already or meets m_stopping.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        for (int fd : m_open) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    m_changed.notify_all();
    ::shutdown(m_listener, SHUT_RDWR);
    // Once the acceptor is gone, nothing adds to m_threads any more.
    m_acceptor.join();
    ::close(m_listener);
    std::map<int, std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        // The threads are joined outside the lock because each needs m_mutex to finish serve.
        threads.swap(m_threads);
    }
    for (auto& [id, thread] : threads) {
        thread.join();
    }
}

std::vector<std::string> TestHttpServer::paths() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) {
        out.push_back(request.path);
    }
    return out;
}

std::size_t TestHttpServer::count(std::string_view path) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(m_requests, [&](const Request& r) { return r.path == path; }));
}

bool TestHttpServer::wait_for_count(std::string_view path, std::size_t n) {
    // The predicate runs with m_mutex held, so it counts in the vector it is given; calling
    // count() here would lock the mutex twice.
    return wait_until([&](const std::vector<Request>& all) {
        return static_cast<std::size_t>(
                   std::ranges::count_if(all, [&](const Request& r) { return r.path == path; })) >= n;
    });
}

bool TestHttpServer::wait_for_closed(int n) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_closed.load() >= n; });
}

bool TestHttpServer::equal_ignoring_case(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal reads b for the whole length of a. The casts
    // matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

void TestHttpServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        // Held until the thread is in the map: serve needs the same lock to report its end, so a
        // number in m_ended has its entry in m_threads.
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
            // Joining under m_mutex cannot deadlock, as a thread lists its number in its last
            // locked block.
            if (auto node = m_threads.extract(ended)) {
                node.mapped().join();
            }
        }
    }
}

void TestHttpServer::serve(int fd, int connection) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) {
            const auto got = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means that the client closed its side, a negative value that the connection
            // failed; both end the loop.
            if (got <= 0) {
                break;
            }
            buffer.append(chunk, static_cast<std::size_t>(got));
            continue;
        }
        Request request = parse(buffer.substr(0, end), connection);
        // Bytes after the blank line stay for the next round. For "GET /a HTTP/1.1", "Host: x" and
        // a blank line, end is 24 and 28 bytes go.
        buffer.erase(0, end + 4);
        Route route{404, "{}", std::chrono::milliseconds(0)};
        Script scripted;
        {
            std::lock_guard lock(m_mutex);
            // Script and route are copied so that sending, delays and the script itself run
            // without the lock; a script may therefore call the server's locking methods.
            scripted = m_script;
            if (!scripted) {
                if (auto it = m_routes.find(request.path); it != m_routes.end()) {
                    route = it->second;
                }
                // Recorded before the answer goes out, so a client that has its answer can rely on
                // finding the request here.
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
            // Ten minutes is only the upper limit: a hang-up or the server's stop ends the wait
            // sooner, and the connection closes either way.
            wait_out(fd, std::chrono::minutes(10));
            break;
        }
        if (!answer(fd, route)) {
            break;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        // The descriptor leaves m_open before it is closed; otherwise the destructor could shut
        // down an unrelated socket that had been given the same number.
        std::erase(m_open, fd);
        ++m_closed;
        m_ended.push_back(connection);
    }
    m_changed.notify_all();
    ::close(fd);
}

bool TestHttpServer::answer(int fd, const Route& route) {
    if (route.fault == Fault::reset_at_once) {
        // This only sets the option. The reset goes out when serve, told false, closes the
        // descriptor.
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
    // The first copy travels with the head, so the loop below starts at 1. A 4-byte body with
    // repeat 3 announces 12 bytes and takes three send_all calls; repeat 0 sends the head alone
    // with length 0.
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

std::string TestHttpServer::head_of(const Route& route) {
    const std::size_t length = route.body.size() * route.repeat;
    return "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\n" +
           "Content-Type: " + route.content_type + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

bool TestHttpServer::send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void TestHttpServer::reset(int fd) {
    const linger abortive{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

bool TestHttpServer::wait_out(int fd, std::chrono::milliseconds delay) {
    const auto until = Clock::now() + delay;
    while (Clock::now() < until) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) {
                return false;
            }
        }
        // Slices of 10 ms let the loop notice m_stopping soon. Readable data is not asked for, so
        // a further request does not cut the delay short.
        pollfd watched{fd, POLLRDHUP, 0};
        if (::poll(&watched, 1, 10) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
    }
    return true;
}

TestHttpServer::Request TestHttpServer::parse(const std::string& head, int connection) {
    Request request;
    request.connection = connection;
    request.at = Clock::now();
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto space = first.find(' ');
    const auto second_space = first.find(' ', space + 1);
    request.method = first.substr(0, space);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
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
        // For a value of nothing but spaces the search gives npos, and erase then empties it.
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), std::move(value));
    }
    return request;
}

std::uint16_t unused_local_port() {
    // The socket is bound but never listens, and it is closed before the port is returned.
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

std::string unused_local_url() {
    return "http://127.0.0.1:" + std::to_string(unused_local_port());
}

} // namespace tessalune::testing
