#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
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
        std::string content_type = "application/json";
    };

    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int connection = 0;
        Clock::time_point at;

        // The first header of that name (case-insensitive), or "" when absent.
        std::string header(std::string_view name) const;
        bool has_header(std::string_view name) const;
    };

    // Listens on 127.0.0.1 at a port the kernel picks, and accepts connections at once.
    TestHttpServer();
    // Ends every connection and joins every thread.
    ~TestHttpServer();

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

    std::vector<std::string> paths() const;

    std::size_t count(std::string_view path) const;

    // Waits, with a deadline, until predicate(requests) holds.
    template <class Predicate>
    bool wait_until(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return predicate(m_requests); });
    }

    bool wait_for_count(std::string_view path, std::size_t n);

    int connections_accepted() const { return m_connections.load(); }
    int connections_closed() const { return m_closed.load(); }

    // Waits, with a deadline, until as many connections have been closed by either side.
    bool wait_for_closed(int n);

private:
    static bool equal_ignoring_case(std::string_view a, std::string_view b);
    void accept_loop();
    void serve(int fd, int connection);
    // Sends the route's answer; false when the connection is to end, by fault or failure.
    static bool answer(int fd, const Route& route);
    static std::string head_of(const Route& route);
    static bool send_all(int fd, std::string_view bytes);
    // A zero linger time makes the close that follows send a reset instead of an orderly end.
    static void reset(int fd);
    // Sits out a response delay; false when the server stops or the client hangs up first,
    // which a test of an abandoned request observes as a closed connection.
    bool wait_out(int fd, std::chrono::milliseconds delay);
    static Request parse(const std::string& head, int connection);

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
std::uint16_t unused_local_port();

// A URL on 127.0.0.1 where nothing listens.
std::string unused_local_url();

} // namespace tessalune::testing
