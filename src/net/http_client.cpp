#include "net/http_client.hpp"

#include "net/curl_library.hpp"
#include "runtime/foreign_completion.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tessalune::net {

namespace {

struct EasyCleanup {
    void operator()(CURL* easy) const { curl::loaded().easy_cleanup(easy); }
};
using EasyPtr = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
    void operator()(CURLM* multi) const { curl::loaded().multi_cleanup(multi); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiCleanup>;

struct SlistFree {
    void operator()(curl_slist* list) const { curl::loaded().slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

using Completion = runtime::ForeignCompletion<HttpResult>;

// An idle driver waits without a timeout. While transfers are in flight curl's poll already
// wakes for curl's own timers (the request timeout among them); this bound only guards
// against a timer curl failed to report.
constexpr int kPollLimitMs = 1000;

constexpr std::string_view kClientClosed = "the request was abandoned: its HTTP client was closed";

// Control characters cannot appear in a header line: CR and LF would start a new header, NUL
// would cut the line short. Tab is refused too, to keep the rule simple.
bool has_control_character(std::string_view text) {
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool is_token(std::string_view name) {
    constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} ";
    return !name.empty() && !has_control_character(name) &&
           std::ranges::none_of(name, [&](char c) { return kSpecials.find(c) != std::string_view::npos; });
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

// One GET in flight. The driver thread owns it while curl works on it; the awaiting task
// keeps a reference only to ask for its cancellation.
struct Transfer {
    EasyPtr easy;
    SlistPtr headers;
    std::string url;
    std::string body;
    std::size_t max_body = 0;
    bool discard_body = false;
    std::size_t discarded = 0;
    bool body_skipped = false;
    bool body_too_large = false;
    std::uint64_t max_stream = 0;
    bool stream_too_large = false;
    std::function<bool(std::string_view)> sink;
    std::function<void(std::uint64_t, std::uint64_t)> on_progress;
    // Whether the status has been looked at yet, and whether the body goes to the sink.
    bool routed = false;
    bool streaming = false;
    bool sink_refused = false;
    std::uint64_t streamed = 0;
    std::uint64_t announced = 0;
    std::array<char, CURL_ERROR_SIZE> error{};
    // The proxy of the route as the log names it; empty for a direct connection.
    std::string proxy_shown;
    // A failure through the proxy as the log tells it, with the proxy's address.
    std::string logged_failure;
    CURLcode failed_code = CURLE_OK;
    std::shared_ptr<Completion> completion;

    // Before the transfer is submitted. An empty proxy is curl's "no proxy, whatever the
    // environment says"; an empty no-proxy list keeps the environment's no_proxy from sending a
    // request around the chosen proxy. An option curl refuses (a string longer than it takes, no
    // memory) would leave its default, which reads those variables or connects directly: the
    // request fails unsent instead.
    std::expected<void, std::string> take_route(const ProxyRoute& route) {
        proxy_shown = route.shown;
        for (const auto& [option, value] :
             {std::pair{CURLOPT_PROXY, route.url.c_str()}, {CURLOPT_NOPROXY, ""}}) {
            if (const CURLcode code = curl::loaded().easy_setopt(easy.get(), option, value);
                code != CURLE_OK) {
                return std::unexpected(fmt::format("the request's proxy could not be set: {}",
                                                   curl::loaded().easy_strerror(code)));
            }
        }
        return {};
    }

    // curl's one line. Through a proxy the text for the page (the result) says only that the
    // proxy failed, in curl's fixed wording for the code: the proxy's address tells which
    // network and which kind of proxy the user has, and curl's own line names the address it
    // could not reach. The log line keeps both, without credentials (logged_failure).
    std::string describe(CURLcode code, std::string text) {
        if (proxy_shown.empty()) {
            return text;
        }
        const std::string_view fixed = curl::loaded().easy_strerror(code);
        if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT) {
            // With a proxy, the proxy is the only address curl connects to.
            logged_failure =
                fmt::format("A request was not sent: the proxy {} cannot be reached: {}", proxy_shown, text);
            return fmt::format("the proxy cannot be reached: {}", fixed);
        }
        logged_failure = fmt::format("A request through the proxy {} failed: {}", proxy_shown, text);
        return fmt::format("{} (through the proxy)", fixed);
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) noexcept {
        // Zero ends the transfer with a write error, which is what a receiver that failed needs.
        return guard_callback("receiving a response body", std::size_t{0},
                              [&] { return static_cast<Transfer*>(self)->receive(data, size * count); });
    }

    std::size_t receive(char* data, std::size_t bytes) {
        if (discard_body) {
            discarded += bytes;
            if (discarded > max_body) {
                body_skipped = true;
                return 0;
            }
            return bytes;
        }
        if (sink && !routed) {
            route_body();
        }
        if (streaming) {
            if (max_stream != 0 && (announced > max_stream || streamed + bytes > max_stream)) {
                stream_too_large = true;
                return 0;
            }
            if (!sink(std::string_view(data, bytes))) {
                sink_refused = true;
                return 0;
            }
            streamed += bytes;
            if (on_progress) {
                on_progress(streamed, announced);
            }
            return bytes;
        }
        if (body.size() + bytes > max_body) {
            body_too_large = true;
            return 0; // makes curl end the transfer with a write error
        }
        body.append(data, bytes);
        return bytes;
    }

    // The first piece of a body arrives after the whole header block, so the status and the
    // announced length are known by then.
    void route_body() {
        routed = true;
        long status = 0;
        curl::loaded().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
        streaming = status >= 200 && status < 300;
        curl_off_t length = -1;
        curl::loaded().easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        announced = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }

    HttpResult result(CURLcode code) {
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && body_skipped)) {
            long status = 0;
            curl::loaded().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
            return HttpResponse{status, std::move(body)};
        }
        if (sink_refused) {
            return std::unexpected(std::string("the response body was refused by its receiver"));
        }
        if (stream_too_large) {
            return std::unexpected(fmt::format("the response body is larger than {} bytes", max_stream));
        }
        if (body_too_large) {
            return std::unexpected(fmt::format("the response body is larger than {} bytes", max_body));
        }
        failed_code = code;
        if (error[0] != '\0') {
            return std::unexpected(describe(code, trimmed(std::string(error.data()))));
        }
        return std::unexpected(describe(code, std::string(curl::loaded().easy_strerror(code))));
    }
};

// The curl multi handle of one client and the loop that drives it on the client's own thread.
// Other threads only queue work under the mutex and wake the loop; every curl call on the
// multi handle, apart from curl_multi_wakeup, happens on the driver thread.
//
// Why a thread of its own and not the runtime's reactor: curl's socket callbacks would have to
// be mapped onto asio descriptor waits, which asio runs edge-triggered and without a
// readiness check, so a socket that became readable before the wait was queued (or that curl
// left partly drained) would stall until curl's next timer; curl also closes and reopens
// sockets under the same descriptor number. Letting curl poll its own sockets avoids both, and
// running that poll on a runtime worker would hold the worker for the whole request.
class HttpClient::Driver {
public:
    explicit Driver(Options options) : m_options(options), m_curl(curl::library(&m_unusable)) {
        if (m_curl != nullptr) {
            m_multi.reset(m_curl->multi_init());
            if (!m_multi) {
                m_unusable = m_curl->easy_strerror(CURLE_OUT_OF_MEMORY);
            }
        }
    }

    ~Driver() {
        // The loop has ended (or never ran): abandon what is left, removing every handle from
        // the multi handle before it is cleaned up.
        for (auto& [easy, transfer] : m_active) {
            m_curl->multi_remove_handle(m_multi.get(), easy);
            transfer->completion->complete(std::unexpected(std::string(kClientClosed)));
        }
        for (auto& transfer : m_incoming) {
            transfer->completion->complete(std::unexpected(std::string(kClientClosed)));
        }
    }

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    bool usable() const { return m_multi != nullptr; }

    std::expected<std::shared_ptr<Transfer>, std::string> prepare(const HttpRequest& request) const {
        for (const auto& header : request.headers) {
            if (!is_token(header.name)) {
                return std::unexpected(std::string("a request header has an invalid name"));
            }
            if (has_control_character(header.value)) {
                // The value is never repeated: it may be a credential.
                return std::unexpected(
                    fmt::format("the value of the {} header contains a control character", header.name));
            }
        }
        if (!usable()) {
            return std::unexpected(m_unusable);
        }
        auto transfer = std::make_shared<Transfer>();
        transfer->easy.reset(m_curl->easy_init());
        if (!transfer->easy) {
            return std::unexpected(std::string(m_curl->easy_strerror(CURLE_OUT_OF_MEMORY)));
        }
        for (const auto& header : request.headers) {
            // "Name;" is curl's way of sending a header with an empty value.
            const auto line = header.value.empty() ? fmt::format("{};", header.name)
                                                   : fmt::format("{}: {}", header.name, header.value);
            curl_slist* list = m_curl->slist_append(transfer->headers.get(), line.c_str());
            if (list == nullptr) {
                return std::unexpected(std::string(m_curl->easy_strerror(CURLE_OUT_OF_MEMORY)));
            }
            static_cast<void>(transfer->headers.release());
            transfer->headers.reset(list);
        }
        transfer->url = request.url;
        transfer->max_body = m_options.max_body_bytes;
        transfer->discard_body = request.discard_body;
        CURL* easy = transfer->easy.get();
        m_curl->easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
        m_curl->easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        m_curl->easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers.get());
        m_curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_data);
        m_curl->easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        m_curl->easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error.data());
        m_curl->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // A URL comes from the page: nothing but the web, so "file:" and friends cannot read
        // local files through the backend URL.
        m_curl->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        m_curl->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        m_curl->easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.timeout.count()));
        m_curl->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                            static_cast<long>(m_options.connect_timeout.count()));
        if (m_options.stall_time.count() > 0) {
            m_curl->easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                                static_cast<long>(m_options.stall_bytes_per_second));
            m_curl->easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                                static_cast<long>(m_options.stall_time.count()));
        }
        transfer->max_stream = m_options.max_stream_bytes;
        return transfer;
    }

    // Any thread.
    void submit(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back(std::move(transfer));
        }
        wake();
    }

    // Any thread. The awaiting task has already been released; this only frees the connection.
    void cancel(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled.push_back(std::move(transfer));
        }
        wake();
    }

    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        wake();
    }

    long connections_opened() const { return m_connections.load(); }

    // Any thread. A request that failed for its proxy or through it goes to the log (line), once
    // for as long as the same failure repeats (key names it without curl's timings): a sync that
    // fails every cycle must not push everything else out of the size-limited log. A request
    // that gets through clears it, so the next failure is logged again.
    void note_proxy_outcome(bool succeeded, std::string_view key, std::string_view line) {
        {
            std::lock_guard lock(m_mutex);
            if (succeeded || key == m_logged_proxy_failure) {
                m_logged_proxy_failure = succeeded ? std::string() : std::string(key);
                return;
            }
            m_logged_proxy_failure = key;
        }
        logging::warn(logging::Target::Desktop, line);
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] {
                return m_stopping || !m_incoming.empty() || !m_cancelled.empty() || !m_active.empty();
            });
            if (m_stopping) {
                return;
            }
            auto incoming = std::exchange(m_incoming, {});
            auto cancelled = std::exchange(m_cancelled, {});
            lock.unlock();
            for (auto& transfer : incoming) {
                start_transfer(std::move(transfer));
            }
            for (auto& transfer : cancelled) {
                drop_transfer(*transfer);
            }
            int running = 0;
            m_curl->multi_perform(m_multi.get(), &running);
            finish_transfers();
            if (!m_active.empty()) {
                m_curl->multi_poll(m_multi.get(), nullptr, 0, kPollLimitMs, nullptr);
            }
            lock.lock();
        }
    }

private:
    void wake() {
        m_wake.notify_one();
        if (m_multi) {
            m_curl->multi_wakeup(m_multi.get());
        }
    }

    void start_transfer(std::shared_ptr<Transfer> transfer) {
        if (transfer->completion->settled()) {
            return; // cancelled before it was ever sent
        }
        CURL* easy = transfer->easy.get();
        if (const CURLMcode code = m_curl->multi_add_handle(m_multi.get(), easy); code != CURLM_OK) {
            transfer->completion->complete(std::unexpected(std::string(m_curl->multi_strerror(code))));
            return;
        }
        m_active.emplace(easy, std::move(transfer));
    }

    void drop_transfer(Transfer& transfer) {
        auto it = m_active.find(transfer.easy.get());
        if (it == m_active.end()) {
            return; // already finished
        }
        m_curl->multi_remove_handle(m_multi.get(), it->first);
        m_active.erase(it);
    }

    void finish_transfers() {
        int left = 0;
        while (CURLMsg* message = m_curl->multi_info_read(m_multi.get(), &left)) {
            if (message->msg != CURLMSG_DONE) {
                continue;
            }
            // The message is only valid until the handle is removed.
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            auto it = m_active.find(easy);
            if (it == m_active.end()) {
                continue;
            }
            auto transfer = std::move(it->second);
            m_active.erase(it);
            m_curl->multi_remove_handle(m_multi.get(), easy);
            long connects = 0;
            m_curl->easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
            m_connections += connects;
            transfer->completion->complete(transfer->result(code));
        }
    }

    Options m_options;
    // Why no request can be made, when the library could not be loaded or set up.
    std::string m_unusable;
    const curl::Api* m_curl = nullptr;
    MultiPtr m_multi;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<std::shared_ptr<Transfer>> m_incoming;
    std::vector<std::shared_ptr<Transfer>> m_cancelled;
    bool m_stopping = false;
    std::atomic<long> m_connections{0};
    std::string m_logged_proxy_failure;
    // Driver thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_active;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : HttpClient(options, default_proxy_chooser()) {}

HttpClient::HttpClient(Options options, std::shared_ptr<const ProxyChooser> proxy)
    : m_driver(std::make_shared<Driver>(options)),
      m_proxy(proxy ? std::move(proxy) : default_proxy_chooser()) {
    if (m_driver->usable()) {
        // The thread shares the driver, so the driver outlives the loop whichever side ends
        // last.
        m_thread = std::thread([driver = m_driver] { driver->run(); });
    }
}

HttpClient::~HttpClient() {
    m_driver->stop();
    if (!m_thread.joinable()) {
        return;
    }
    // A completion is never run on the driver thread, but a task frame torn down from there
    // (its executor gone) could end this client there: it must not join itself.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

long HttpClient::connections_opened() const {
    return m_driver->connections_opened();
}

asio::awaitable<HttpResult> HttpClient::get(const HttpRequest& request) {
    // Not a coroutine of its own: the awaitable is the streaming one's, with no extra frame.
    return get(request, BodyStream{});
}

asio::awaitable<HttpResult> HttpClient::get(const HttpRequest& request, BodyStream stream) {
    // The client may be closed while the route is chosen: the frame keeps what it needs after.
    std::shared_ptr<Driver> driver = m_driver;
    std::shared_ptr<const ProxyChooser> proxy = m_proxy;
    auto prepared = driver->prepare(request);
    if (!prepared) {
        co_return std::unexpected(std::move(prepared.error()));
    }
    auto transfer = std::move(*prepared);
    transfer->sink = std::move(stream.sink);
    transfer->on_progress = std::move(stream.on_progress);
    // The route is chosen off the driver thread, so a slow lookup holds up no other transfer.
    const ProxyRouteResult route = co_await proxy->route_for(transfer->url);
    std::expected<void, std::string> taken =
        route ? transfer->take_route(*route) : std::unexpected(route.error());
    if (!taken) {
        driver->note_proxy_outcome(false, taken.error(), "A request was not sent: " + taken.error());
        co_return std::unexpected(std::move(taken.error()));
    }
    auto start = [driver, transfer](std::shared_ptr<Completion> completion) {
        transfer->completion = std::move(completion);
        driver->submit(transfer);
    };
    auto on_cancel = [driver = std::weak_ptr<Driver>(driver), transfer] {
        if (auto live = driver.lock()) {
            live->cancel(transfer);
        }
    };
    HttpResult result = co_await runtime::await_foreign<HttpResult>(std::move(start), std::move(on_cancel));
    if (result || !transfer->logged_failure.empty()) {
        // Keyed by the proxy and curl's code: the line itself holds timings.
        const auto key = fmt::format("{} {}", transfer->proxy_shown, static_cast<int>(transfer->failed_code));
        driver->note_proxy_outcome(result.has_value(), key, transfer->logged_failure);
    }
    co_return result;
}

} // namespace tessalune::net
