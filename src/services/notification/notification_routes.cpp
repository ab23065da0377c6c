#include "services/notification/notification_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/on_ui_thread.hpp"

#include <array>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using bridge::kNoArgs;
using enum bridge::ArgType;
using enum bridge::Presence;

using Capabilities = std::optional<std::vector<std::string>>;

constexpr std::array kNotifyArgs{
    ArgSpec{"title", Text, Required},
    ArgSpec{"body", Text, Optional},
    ArgSpec{"icon", Text, Optional},
};
constexpr std::string_view kDefaultIcon = "tessalune";
// Page notifications are tagged by title, apart from the program's own tags.
constexpr std::string_view kPageTagPrefix = "page:";

asio::awaitable<Capabilities> ask(std::shared_ptr<NotificationServer> server,
                                  std::shared_ptr<bridge::AppHandle> app) {
    if (!app) {
        co_return std::nullopt;
    }
    auto query = [server](auto answer) mutable { server->capabilities(std::move(answer)); };
    co_return co_await bridge::on_ui_thread<Capabilities>(std::move(app), std::move(query));
}

} // namespace

void register_notification_routes(ServiceRouter& router, std::shared_ptr<NotificationServer> server) {
    router.add("plugin:notification|notify", kNotifyArgs,
               [server](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto capabilities = co_await ask(server, context.app);
                   if (!capabilities) {
                       co_return bridge::reply_error(
                           "Notification failed: no notification service on the session bus");
                   }
                   // The body is plain text: the desktop notifier escapes it for servers that
                   // read markup. A page notification replaces the one before it with the same
                   // title, so a conversation's messages do not pile up.
                   auto title = args.text("title");
                   auto tag = std::string(kPageTagPrefix) + title;
                   context.app->notify(bridge::Notification{
                       std::move(title), args.optional_text("body").value_or(""),
                       args.optional_text("icon").value_or(std::string(kDefaultIcon)), "", std::move(tag)});
                   co_return bridge::reply_null();
               });
    router.add("plugin:notification|is_permission_granted", kNoArgs,
               [server](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto capabilities = co_await ask(server, context.app);
                   co_return bridge::reply_bool(capabilities.has_value());
               });
    router.add("plugin:notification|request_permission", kNoArgs,
               [server](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto capabilities = co_await ask(server, context.app);
                   co_return bridge::reply_text(capabilities ? "granted" : "denied");
               });
}

} // namespace tessalune::services
