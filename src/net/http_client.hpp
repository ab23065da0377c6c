#pragma once

#include "net/proxy_chooser.hpp"

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessalune::net {

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string url;
    // Sent in addition to the client's own defaults.
    std::vector<HttpHeader> headers;
    // True when only the status counts: the body is read and thrown away, so the connection
    // stays reusable, and a body longer than the client's limit ends the transfer there, still
    // with the status as the result.
    bool discard_body = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;
};

// Where a streamed body goes. A 2xx body is handed over piece by piece instead of being
// collected, so a large download never sits in memory whole; the response's body then stays
// empty and the body limit does not apply. Other statuses keep their (bounded) body as usual.
// Both functions run on the client's driver thread.
struct BodyStream {
    // Returns false to abandon the transfer.
    std::function<bool(std::string_view)> sink;
    // After each piece: the bytes received so far and the total the server announced (zero
    // when it announced none). Optional.
    std::function<void(std::uint64_t, std::uint64_t)> on_progress;
};

// A response, or a one-line description of why none arrived.
using HttpResult = std::expected<HttpResponse, std::string>;

// An HTTP client on libcurl's multi interface. Each client has its own connection pool, so
// consecutive requests to one origin reuse their connection, and its own driver thread, which
// waits in curl's poll and runs no task code: no runtime worker is held for the length of a
// request, and an idle client (no transfer in flight) sleeps without any timed wake-up.
//
// Each request leaves by the route its proxy chooser gives for its URL (by default the desktop's
// proxy settings), and by no other: the environment's proxy variables are not read by curl, and a
// proxy that cannot be reached fails the request. The description of a failure through a proxy
// says so without the proxy's address, since it reaches the page; the log line names the proxy
// (never its credentials).
//
// Only http and https URLs are fetched, and redirects are not followed. A header whose name or
// value holds a control character (CR, LF, NUL and the rest) is refused before anything is
// sent, with a description that names the header but never repeats its value.
class HttpClient {
public:
    struct Options {
        // Overall limit of one request, from the start of connecting until the body is read;
        // zero for none.
        std::chrono::milliseconds timeout{0};
        // A larger body fails the request instead of growing without bound.
        std::size_t max_body_bytes = std::size_t{16} << 20;
        // Limit of connecting alone (name lookup, TCP and TLS); zero for curl's default.
        std::chrono::milliseconds connect_timeout{0};
        // A transfer slower than stall_bytes_per_second for stall_time is abandoned; zero
        // stall_time for no such check. Bounds a transfer that has no overall limit.
        std::size_t stall_bytes_per_second = 0;
        std::chrono::seconds stall_time{0};
        // A larger streamed body (announced or received) fails the request; zero for no bound.
        std::uint64_t max_stream_bytes = 0;
    };

    // Each request's proxy from default_proxy_chooser().
    HttpClient();
    explicit HttpClient(Options options);
    // Each request's proxy from proxy (null: default_proxy_chooser()).
    HttpClient(Options options, std::shared_ptr<const ProxyChooser> proxy);
    // Stops the driver thread; transfers still in flight are abandoned.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Asks the proxy chooser for the request's route, then sends a GET and completes with the
    // status and body once the whole response is read, or with the description of the failure
    // (the chooser's, or curl's). A stop request for the awaiting task ends the
    // wait at once with asio::error::operation_aborted and abandons the transfer. The request
    // is copied before the first suspension. The completion is posted to the awaiting task's
    // executor, so that executor's runtime must outlive the request (the process-wide runtime
    // always does).
    asio::awaitable<HttpResult> get(const HttpRequest& request);
    // The same, with a 2xx body streamed to stream.sink.
    asio::awaitable<HttpResult> get(const HttpRequest& request, BodyStream stream);

    // Connections this client has opened so far; reused connections are not counted again.
    long connections_opened() const;

    class Driver;

private:
    std::shared_ptr<Driver> m_driver;
    std::shared_ptr<const ProxyChooser> m_proxy;
    std::thread m_thread;
};

} // namespace tessalune::net
