#pragma once

#include "bridge/app_handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "support/json.hpp"
#include "sync/sync_config.hpp"
#include "sync/sync_cycle.hpp"
#include "sync/sync_timing.hpp"

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>

namespace tessalune::sync {

// `BackgroundService`: the configuration the page handed over, the status the page sees, and
// at most one periodic sync task.
//
// Start and stop are ordered by one control lock that each holds for its whole run, so an
// overlapping start and stop take effect one after the other: the running flag, the task slot
// and the status field `running` always agree once they return, and no task is left running
// without its handle in the slot. Update and status do not take the control lock; they touch
// only the configuration slot and the status.
class BackgroundService {
public:
    struct Options {
        SyncTiming timing;
        // Where the cycle's "[BG] ..." lines go; standard error when empty.
        ErrorLineSink error_lines;
    };

    // The process-wide service, created on first use (thread-safe) and kept until exit.
    static BackgroundService& instance();

    BackgroundService();
    explicit BackgroundService(Options options);
    // Cancels a task still running.
    ~BackgroundService();
    BackgroundService(const BackgroundService&) = delete;
    BackgroundService& operator=(const BackgroundService&) = delete;

    // Starts the sync task on runtime unless one is running; a start while running changes
    // nothing and drops config. A task that died of a fault does not count as running, in
    // status() too, so the page can start it again.
    asio::awaitable<void> start(const SyncConfig& config, const std::shared_ptr<bridge::AppHandle>& app,
                                runtime::Runtime& runtime);
    // Cancels the task without waiting for it to end.
    asio::awaitable<void> stop();
    asio::awaitable<ServiceStatus> status();
    // Replaces the configuration; a running task uses it from its next cycle on.
    asio::awaitable<void> update_session(const SyncConfig& config);

    // A consistent view of the service's state, for tests and diagnostics: taken under the
    // control lock, so no start or stop is half done.
    struct Inspection {
        bool running_flag = false;
        bool task_slot_filled = false;
        bool status_running = false;
        // Sync task frames still alive, including cancelled ones not yet unwound.
        int live_tasks = 0;
        std::optional<SyncConfig> config;
    };
    asio::awaitable<Inspection> inspect();

private:
    Options m_options;
    runtime::AsyncMutex m_control;
    std::shared_ptr<ConfigSlot> m_config;
    runtime::AsyncMutex m_status_mutex;
    ServiceStatus m_status;
    runtime::AsyncMutex m_task_mutex;
    std::optional<runtime::TaskHandle> m_task;
    std::atomic<bool> m_running{false};
    std::shared_ptr<std::atomic<int>> m_live_tasks;
};

// The status object: {"running", "last_sync_at", "messages_sent", "errors"}, in that order.
Json status_json(const ServiceStatus& status);

} // namespace tessalune::sync
