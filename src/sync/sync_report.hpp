#pragma once

#include "bridge/app_handle.hpp"
#include "support/json.hpp"
#include "sync/sync_config.hpp"

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

namespace tessalune::sync {

inline constexpr std::string_view kSyncEventName = "tessalune:bg-sync";
inline constexpr std::string_view kUnreadCountEventName = "tessalune:unread-count";

inline constexpr std::string_view kNotificationIcon = "tessalune";
inline constexpr std::string_view kNotificationGroup = "tessalune-messages";
// The new-message notification of every cycle replaces the previous cycle's.
inline constexpr std::string_view kNotificationTag = "sync:new-messages";

// `SyncEvent`: {"event_type", "detail"}, in that order.
Json sync_event_payload(std::string_view event_type, std::string_view detail);

// `UnreadCount`: {"total", "channels": [{"channel_id", "channel_name", "unread_count"}...]}.
Json unread_count_payload(const UnreadList& unread);

// The new-message notification for a non-empty unread list.
bridge::Notification new_message_notification(const UnreadList& unread);

// The reports of the sync task. Every one is best effort: without an application handle, or
// when an emission throws, nothing happens and the cycle goes on.
void emit_sync_event(bridge::AppHandle* app, std::string_view event_type, std::string_view detail);
void emit_unread_count(bridge::AppHandle* app, const UnreadList& unread);

// Shows the unread total on the launcher badge and the tray (a total beyond what they can show
// is shown as the most they can), and takes the new-message notification off the desktop when
// the total is 0. Best effort, without waiting.
void show_unread_total(bridge::AppHandle* app, std::uint64_t total);

// Asks the UI thread whether the main window has the input focus and waits for the answer;
// nullopt when there is no main window or the question could not be answered.
asio::awaitable<std::optional<bool>> main_window_focus(const std::shared_ptr<bridge::AppHandle>& app);

// Raises the new-message notification unless the main window has the focus. The notification
// itself is handed over without waiting.
asio::awaitable<void> notify_new_messages(const std::shared_ptr<bridge::AppHandle>& app,
                                          const UnreadList& unread);

} // namespace tessalune::sync
