/*
 * Carries out the page's three notification commands. Each handler asks the notification service
 * for its capabilities on the UI thread and takes an answer as permission. The notify handler
 * checks its arguments before it asks, so a malformed call is refused without touching the bus,
 * and it hands the notification to the app only once the service has answered. The handlers share
 * one server object and keep nothing between calls.
 */
#include "services/notification/notification_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/on_ui_thread.hpp"

#include <array>
#include <expected>
#include <string>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using bridge::kNoArgs;
using enum bridge::ArgType;
using enum bridge::Presence;

using Capabilities = std::optional<std::vector<std::string>>;

constexpr std::array kNotifyArgs{
    ArgSpec{"title", Text, Required}, ArgSpec{"body", Text, Optional},        ArgSpec{"icon", Text, Optional},
    ArgSpec{"chat", Text, Optional},  ArgSpec{"actions", TextList, Optional},
};
constexpr std::string_view kDefaultIcon = "tessalune";
// Page notifications are tagged by title, apart from the program's own tags.
constexpr std::string_view kPageTagPrefix = "page:";
// A chat id is the front end's own short identifier; anything longer is not one.
constexpr std::size_t kMaxChatId = 256;

// The page's notification as the home takes it, or why the call is refused.
std::expected<bridge::Notification, std::string> page_notification(const bridge::Args& args) {
    bridge::Notification notification;
    notification.title = args.text("title");
    notification.body = args.optional_text("body").value_or("");
    notification.icon = args.optional_text("icon").value_or(std::string(kDefaultIcon));
    // A page notification replaces the one before it with the same title, so a conversation's
    // messages do not pile up.
    notification.tag = std::string(kPageTagPrefix) + notification.title;
    notification.from_page = true;
    const auto chat = args.optional_text("chat");
    if (chat) {
        // The size is counted in bytes: 256 pass, 257 are refused. An empty id is refused too, not
        // treated as absent.
        if (chat->empty() || chat->size() > kMaxChatId) {
            return std::unexpected("Notification failed: \"chat\" must be a chat id of 1 to 256 bytes");
        }
        notification.chats.push_back(*chat);
    }
    // Each name only sets a flag, so "reply" given twice still asks for one button. A single
    // unknown name refuses the whole call.
    for (const auto& action : args.text_list("actions")) {
        if (action == "reply") {
            notification.reply = true;
        } else if (action == "mark-read") {
            notification.mark_read = true;
        } else {
            return std::unexpected("Notification failed: unknown action \"" + action +
                                   "\" (known: \"reply\", \"mark-read\")");
        }
    }
    // offer_actions gives no buttons to a notification without chats, so this call would otherwise
    // lose its buttons without the page hearing why.
    if ((notification.reply || notification.mark_read) && !chat) {
        return std::unexpected(std::string("Notification failed: actions need the \"chat\" they act on"));
    }
    return notification;
}

// Gives nullopt both when there is no app to reach the UI thread through and when no service
// answers. The parameters are taken by value because the coroutine still needs them after it
// suspends.
asio::awaitable<Capabilities> ask(std::shared_ptr<NotificationServer> server,
                                  std::shared_ptr<bridge::AppHandle> app) {
    if (!app) {
        co_return std::nullopt;
    }
    // The query holds its own reference to the server, which must live until the UI thread has run
    // it.
    auto query = [server](auto answer) mutable { server->capabilities(std::move(answer)); };
    co_return co_await bridge::on_ui_thread<Capabilities>(std::move(app), std::move(query));
}

} // namespace

void register_notification_routes(ServiceRouter& router, std::shared_ptr<NotificationServer> server) {
    router.add("plugin:notification|notify", kNotifyArgs,
               [server](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto notification = page_notification(args);
                   if (!notification) {
                       co_return bridge::reply_error(notification.error());
                   }
                   // Only the presence of a list counts here, so an empty one passes. A value also
                   // proves that context.app is set, since ask gives nullopt without it, and the
                   // call below relies on that.
                   const auto capabilities = co_await ask(server, context.app);
                   if (!capabilities) {
                       co_return bridge::reply_error(
                           "Notification failed: no notification service on the session bus");
                   }
                   // The body is plain text: the desktop notifier escapes it for servers that
                   // read markup.
                   context.app->notify(*notification);
                   // Tells the page that the notification was handed over, not that it was shown.
                   co_return bridge::reply_null();
               });
    router.add("plugin:notification|is_permission_granted", kNoArgs,
               [server](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto capabilities = co_await ask(server, context.app);
                   co_return bridge::reply_bool(capabilities.has_value());
               });
    router.add("plugin:notification|request_permission", kNoArgs,
               [server](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   // Nobody is prompted: this is the same check as is_permission_granted, answered
                   // in words.
                   const auto capabilities = co_await ask(server, context.app);
                   co_return bridge::reply_text(capabilities ? "granted" : "denied");
               });
}

} // namespace tessalune::services
