#include "services/global_shortcut/global_shortcut_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/encode.hpp"

#include <array>

namespace tessalune::services {

namespace {

constexpr std::array kShortcutArgs{
    bridge::ArgSpec{"shortcut", bridge::ArgType::Text, bridge::Presence::Required}};

using Shortcuts = global_shortcut::GlobalShortcuts;

// Runs one operation of the service, which may wait briefly for the X server or the portal, on
// the runtime's blocking pool.
template <class Operation>
bridge::AsyncBody on_service(std::weak_ptr<Shortcuts> weak, Operation operation) {
    return [weak = std::move(weak),
            operation](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
        auto work = [weak, operation, shortcut = args.text("shortcut")]() -> bridge::Reply {
            const auto shortcuts = weak.lock();
            if (!shortcuts) {
                return bridge::reply_error(std::string(global_shortcut::kUnavailableText));
            }
            return operation(*shortcuts, shortcut);
        };
        auto outcome = co_await context.runtime->run_blocking(std::move(work));
        if (!outcome) {
            co_return bridge::reply_error(std::move(outcome.error()));
        }
        co_return std::move(*outcome);
    };
}

bridge::Reply null_or_error(std::expected<void, std::string> done) {
    return done ? bridge::reply_null() : bridge::reply_error(std::move(done.error()));
}

} // namespace

void register_global_shortcut_routes(ServiceRouter& router, std::weak_ptr<Shortcuts> shortcuts) {
    router.add("plugin:global-shortcut|register", kShortcutArgs,
               on_service(shortcuts, [](Shortcuts& service, const std::string& shortcut) {
                   return null_or_error(service.register_shortcut(shortcut));
               }));
    router.add("plugin:global-shortcut|unregister", kShortcutArgs,
               on_service(shortcuts, [](Shortcuts& service, const std::string& shortcut) {
                   return null_or_error(service.unregister(shortcut));
               }));
    router.add("plugin:global-shortcut|is_registered", kShortcutArgs,
               on_service(shortcuts, [](Shortcuts& service, const std::string& shortcut) {
                   const auto registered = service.is_registered(shortcut);
                   return registered ? bridge::reply_bool(*registered)
                                     : bridge::reply_error(registered.error());
               }));
}

} // namespace tessalune::services
