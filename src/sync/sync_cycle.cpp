#include "sync/sync_cycle.hpp"

#include "net/status_text.hpp"
#include "runtime/periodic_timer.hpp"
#include "sync/backend_json.hpp"
#include "sync/sync_report.hpp"

#include <asio/this_coro.hpp>
#include <cstdio>
#include <expected>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::sync {

namespace {

constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kChannelsPath = "/api/channels";
constexpr std::string_view kKeyBundlePath = "/api/keys/bundle/";

bool is_success(long status) {
    return status >= 200 && status < 300;
}

// A GET whose failure is already phrased as a step's failure text: "Request failed: ",
// "Status: " or "Parse error: ".
asio::awaitable<std::expected<Json, std::string>> fetch_json(net::HttpClient& client,
                                                             const net::HttpRequest& request) {
    const net::HttpResult result = co_await client.get(request);
    if (!result) {
        co_return std::unexpected(fmt::format("Request failed: {}", result.error()));
    }
    if (!is_success(result->status)) {
        co_return std::unexpected(
            fmt::format("Status: {} {}", result->status, net::reason_phrase(result->status)));
    }
    co_return parse_backend_json(result->body);
}

net::HttpRequest backend_request(const SyncConfig& config, std::string_view path) {
    net::HttpRequest request;
    // Plain concatenation: nothing in the base URL is escaped and no slash is added or removed.
    request.url = config.backend_url;
    request.url += path;
    request.headers.push_back({"Cookie", "session=" + config.session_cookie});
    return request;
}

void report_line(const SyncTaskInputs& inputs, std::string_view prefix, std::string_view text) {
    const auto line = fmt::format("{}{}", prefix, text);
    if (inputs.error_lines) {
        inputs.error_lines(line);
    } else {
        write_error_line(line);
    }
}

asio::awaitable<void> check_health(net::HttpClient& client, const SyncConfig& config,
                                   const SyncTaskInputs& inputs) {
    // Only the status counts: a healthy backend with a large body is still healthy.
    auto request = backend_request(config, kHealthPath);
    request.discard_body = true;
    const net::HttpResult result = co_await client.get(request);
    std::optional<std::string> failure;
    if (!result) {
        failure = fmt::format("Backend unreachable: {}", result.error());
    } else if (!is_success(result->status)) {
        failure = "Backend health check failed";
    }
    if (failure) {
        report_line(inputs, "[BG] Queue drain failed: ", *failure);
        emit_sync_event(inputs.app.get(), "error", *failure);
    }
}

asio::awaitable<void> poll_unread(net::HttpClient& client, const SyncConfig& config,
                                  const SyncTaskInputs& inputs) {
    const auto request = backend_request(config, kChannelsPath);
    const auto channels = co_await fetch_json(client, request);
    if (!channels) {
        report_line(inputs, "[BG] Message poll failed: ", channels.error());
        co_return;
    }
    const UnreadList unread = unread_channels(*channels);
    show_unread_total(inputs.app.get(), unread.total);
    if (unread.total == 0) {
        co_return;
    }
    emit_unread_count(inputs.app.get(), unread);
    co_await notify_new_messages(inputs.app, unread);
    const auto detail = fmt::format("{} new messages", unread.total);
    emit_sync_event(inputs.app.get(), "new_messages", detail);
}

asio::awaitable<void> check_pre_keys(net::HttpClient& client, const SyncConfig& config,
                                     const SyncTaskInputs& inputs) {
    const std::string path = fmt::format("{}{}", kKeyBundlePath, path_segment(config.user_id));
    const auto request = backend_request(config, path);
    const auto bundle = co_await fetch_json(client, request);
    if (!bundle) {
        report_line(inputs, "[BG] Key health check failed: ", bundle.error());
        co_return;
    }
    if (pre_keys_low(*bundle)) {
        emit_sync_event(inputs.app.get(), "keys_need_refresh", "Pre-keys running low");
    }
}

} // namespace

void write_error_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

TaskLease::TaskLease(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) {
    if (m_count) {
        ++*m_count;
    }
}

TaskLease::TaskLease(TaskLease&& other) noexcept : m_count(std::exchange(other.m_count, nullptr)) {}

TaskLease::~TaskLease() {
    if (m_count) {
        --*m_count;
    }
}

asio::awaitable<void> run_sync_cycle(net::HttpClient& client, const SyncTaskInputs& inputs) {
    // The copy is taken under the lock and the lock is let go before any request, so an update
    // never waits for a cycle and takes effect at the next one.
    std::optional<SyncConfig> copy;
    {
        auto guard = co_await inputs.config->mutex.lock();
        copy = inputs.config->config;
    }
    if (!copy) {
        co_return;
    }
    const SyncConfig& config = *copy;
    co_await check_health(client, config, inputs);
    if (config.enable_notifications) {
        co_await poll_unread(client, config, inputs);
    }
    co_await check_pre_keys(client, config, inputs);
    emit_sync_event(inputs.app.get(), "sync_complete", "");
}

asio::awaitable<void> run_sync_task(SyncTaskInputs inputs) {
    net::HttpClient::Options options;
    options.timeout = inputs.request_timeout;
    // One client for the task's whole life, so its connections are reused across cycles.
    net::HttpClient client(options);
    runtime::PeriodicTimer timer(co_await asio::this_coro::executor, inputs.period);
    for (;;) {
        co_await timer.tick();
        co_await run_sync_cycle(client, inputs);
    }
}

} // namespace tessalune::sync
