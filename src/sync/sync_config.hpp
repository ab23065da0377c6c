#pragma once

#include "runtime/async_mutex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalune::sync {

// `SyncConfig`: what the page hands to the background service.
struct SyncConfig {
    // The backend's base URL; request paths are appended as text.
    std::string backend_url;
    // The bare value of the backend's "session" cookie. A credential: held in memory only and
    // never written to standard error, a log or an event.
    std::string session_cookie;
    std::string user_id;
    // Stored exactly as received; a start derives the timer period from it.
    std::uint64_t sync_interval_secs = 30;
    // Switches the whole unread-message poll, not only the notification.
    bool enable_notifications = true;
};

inline constexpr std::uint64_t kDefaultSyncIntervalSecs = 30;

// `ServiceStatus`: what the status command reports.
struct ServiceStatus {
    bool running = false;
    std::optional<std::int64_t> last_sync_at;
    std::uint64_t messages_sent = 0;
    std::uint64_t errors = 0;
};

// `ChannelUnread`: one channel with unread messages, as the backend listed it.
struct ChannelUnread {
    std::string channel_id;
    std::string channel_name;
    std::uint64_t unread_count = 0; // at least 1
};

// The unread list of one cycle, in the backend's order, with the sum of its counts.
struct UnreadList {
    std::vector<ChannelUnread> channels;
    std::uint64_t total = 0;
};

// The configuration slot, shared by the service and its running task. The task copies the
// configuration under the lock at the start of each cycle and never holds the lock across a
// request.
struct ConfigSlot {
    runtime::AsyncMutex mutex;
    std::optional<SyncConfig> config;
};

} // namespace tessalune::sync
