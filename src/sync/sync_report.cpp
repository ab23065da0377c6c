#include "sync/sync_report.hpp"

#include "runtime/foreign_completion.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <string>

namespace tessalune::sync {

namespace {

constexpr std::size_t kNamedChannels = 3;

std::string message_count(std::uint64_t count) {
    return i18n::count_text("{} new message", "{} new messages", count);
}

using FocusCompletion = runtime::ForeignCompletion<std::optional<bool>>;

// Carries the focus question to the UI thread. If the UI thread drops the question without
// running it (the application is going away), the answer is "unknown", which raises the
// notification, instead of leaving the task waiting for ever.
class FocusQuestion {
public:
    explicit FocusQuestion(std::shared_ptr<FocusCompletion> completion)
        : m_completion(std::move(completion)) {}
    FocusQuestion(FocusQuestion&&) noexcept = default;
    FocusQuestion& operator=(FocusQuestion&&) = delete;
    ~FocusQuestion() {
        if (m_completion) {
            m_completion->complete(std::nullopt);
        }
    }

    void operator()(bridge::WindowView& view) {
        auto completion = std::exchange(m_completion, nullptr);
        if (completion) {
            completion->complete(view.main_window_focused());
        }
    }

private:
    std::shared_ptr<FocusCompletion> m_completion;
};

} // namespace

Json sync_event_payload(std::string_view event_type, std::string_view detail) {
    Json payload = Json::object();
    payload["event_type"] = event_type;
    payload["detail"] = detail;
    return payload;
}

Json unread_count_payload(const UnreadList& unread) {
    Json channels = Json::array();
    for (const auto& channel : unread.channels) {
        Json entry = Json::object();
        entry["channel_id"] = channel.channel_id;
        entry["channel_name"] = channel.channel_name;
        entry["unread_count"] = channel.unread_count;
        channels.push_back(std::move(entry));
    }
    Json payload = Json::object();
    payload["total"] = unread.total;
    payload["channels"] = std::move(channels);
    return payload;
}

bridge::Notification new_message_notification(const UnreadList& unread) {
    bridge::Notification notification;
    notification.icon = kNotificationIcon;
    notification.group = kNotificationGroup;
    notification.tag = kNotificationTag;
    const auto& channels = unread.channels;
    // "Mark as read" acts on the chats the notification names; "Reply" only when it names one.
    for (std::size_t i = 0; i < channels.size() && i < kNamedChannels; ++i) {
        notification.chats.push_back(channels[i].channel_id);
    }
    notification.mark_read = true;
    notification.reply = channels.size() == 1;
    if (channels.size() == 1) {
        notification.title = fmt::format("#{}", channels.front().channel_name);
        notification.body = message_count(channels.front().unread_count);
        return notification;
    }
    notification.title = message_count(unread.total);
    std::string names;
    for (std::size_t i = 0; i < channels.size() && i < kNamedChannels; ++i) {
        if (i > 0) {
            names += ", ";
        }
        names += channels[i].channel_name;
    }
    if (channels.size() > kNamedChannels) {
        const auto more = channels.size() - kNamedChannels;
        notification.body = i18n::fill_marks(i18n::trn("In {} and {} more", "In {} and {} more", more),
                                             {names, std::to_string(more)});
    } else {
        notification.body = i18n::tr_format("In {}", {names});
    }
    return notification;
}

namespace {

// Runs one report to the desktop; a failure is logged and the cycle goes on without it.
template <class F>
void best_effort(std::string_view what, F&& report) {
    try {
        std::forward<F>(report)();
    } catch (const std::exception& error) {
        logging::warn(logging::Target::Desktop, fmt::format("{} was not delivered: {}", what, error.what()));
    }
}

} // namespace

void emit_sync_event(bridge::AppHandle* app, std::string_view event_type, std::string_view detail) {
    if (app == nullptr) {
        return;
    }
    // Emission is best effort: a failed event changes nothing in the cycle.
    best_effort("A sync event", [&] { app->emit(kSyncEventName, sync_event_payload(event_type, detail)); });
}

void emit_unread_count(bridge::AppHandle* app, const UnreadList& unread) {
    if (app == nullptr) {
        return;
    }
    best_effort("The unread count event",
                [&] { app->emit(kUnreadCountEventName, unread_count_payload(unread)); });
}

void show_unread_total(bridge::AppHandle* app, std::uint64_t total) {
    if (app == nullptr) {
        return;
    }
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
    app->run_on_main([count](bridge::WindowView& view) { view.set_unread_count(count); });
    if (total == 0) {
        app->withdraw_notification(kNotificationTag);
    }
}

asio::awaitable<std::optional<bool>> main_window_focus(const std::shared_ptr<bridge::AppHandle>& app) {
    if (!app) {
        co_return std::nullopt;
    }
    // The window may only be asked on the UI thread; the task waits for the answer there.
    auto start = [app](std::shared_ptr<FocusCompletion> completion) {
        app->run_on_main(FocusQuestion(std::move(completion)));
    };
    auto on_cancel = [] {};
    const std::optional<bool> focused =
        co_await runtime::await_foreign<std::optional<bool>>(std::move(start), std::move(on_cancel));
    co_return focused;
}

asio::awaitable<void> notify_new_messages(const std::shared_ptr<bridge::AppHandle>& app,
                                          const UnreadList& unread) {
    if (!app || unread.channels.empty()) {
        co_return;
    }
    const std::optional<bool> focused = co_await main_window_focus(app);
    if (focused == true) {
        co_return;
    }
    best_effort("The new-message notification", [&] { app->notify(new_message_notification(unread)); });
}

} // namespace tessalune::sync
