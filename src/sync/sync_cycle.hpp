#pragma once

#include "bridge/app_handle.hpp"
#include "net/http_client.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_timing.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

namespace tessalune::sync {

// Where the cycle's "[BG] ..." lines go; each call is one line, without its line feed.
using ErrorLineSink = std::function<void(std::string_view)>;

// Writes the line and a line feed to standard error in one write.
void write_error_line(std::string_view line);

// Counts the sync tasks whose frames are alive; the service reports it for inspection.
class TaskLease {
public:
    TaskLease() = default;
    explicit TaskLease(std::shared_ptr<std::atomic<int>> count);
    TaskLease(TaskLease&& other) noexcept;
    TaskLease& operator=(TaskLease&&) = delete;
    TaskLease(const TaskLease&) = delete;
    TaskLease& operator=(const TaskLease&) = delete;
    ~TaskLease();

private:
    std::shared_ptr<std::atomic<int>> m_count;
};

// What a start hands to the sync task.
struct SyncTaskInputs {
    std::shared_ptr<bridge::AppHandle> app; // may be empty: then nothing is reported to it
    std::chrono::nanoseconds period{};
    std::shared_ptr<ConfigSlot> config;
    ErrorLineSink error_lines;
    TaskLease lease;
    std::chrono::milliseconds request_timeout = kSyncRequestTimeout;
};

// The body of the sync task: one cycle at once, then one per period, catching up on ticks that
// fell due during a long cycle. Runs until the task is cancelled.
asio::awaitable<void> run_sync_task(SyncTaskInputs inputs);

// One cycle: copy the configuration, check health, poll unread messages (when enabled), check
// the pre-keys, and report "sync_complete".
asio::awaitable<void> run_sync_cycle(net::HttpClient& client, const SyncTaskInputs& inputs);

} // namespace tessalune::sync
