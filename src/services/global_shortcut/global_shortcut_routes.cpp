/*
 * Connects the page's global shortcut calls to the GlobalShortcuts service. Registering passes the
 * service a callback and suspends the call until that callback delivers the outcome; unregistering
 * and asking are answered at once. The handlers share one weak pointer to the service and lock it
 * per call, so a waiting call doesn't keep the service alive.
 */
#include "services/global_shortcut/global_shortcut_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/encode.hpp"
#include "bridge/on_ui_thread.hpp"
#include "runtime/foreign_completion.hpp"

#include <array>

namespace tessalune::services {

namespace {

// The name must stay the same as the key the handlers read with args.text.
constexpr std::array kShortcutArgs{
    bridge::ArgSpec{"shortcut", bridge::ArgType::Text, bridge::Presence::Required}};

using Shortcuts = global_shortcut::GlobalShortcuts;
using Outcome = std::expected<void, std::string>;

bridge::Reply null_or_error(Outcome done) {
    return done ? bridge::reply_null() : bridge::reply_error(std::move(done.error()));
}

// Uses the same text that register_shortcut completes with when the service is gone, so the page
// sees one message for both.
bridge::Reply unavailable() {
    return bridge::reply_error(std::string(global_shortcut::kUnavailableText));
}

// Registers and waits, without holding a thread, for the desktop's answer, which the portal may
// give only after the user has confirmed. An answer dropped unrun (the service ended first)
// ends the wait as aborted.
asio::awaitable<bridge::Reply> register_shortcut(std::weak_ptr<Shortcuts> weak, std::string shortcut) {
    auto start = [weak = std::move(weak), shortcut = std::move(shortcut)](
                     std::shared_ptr<runtime::ForeignCompletion<Outcome>> completion) {
        // Shared, because the callback below may outlive this function and must keep the
        // completion until it runs or is dropped.
        auto guard = std::make_shared<bridge::detail::AbandonOnDrop<Outcome>>(std::move(completion));
        const auto shortcuts = weak.lock();
        if (!shortcuts) {
            guard->completion->complete(std::unexpected(std::string(global_shortcut::kUnavailableText)));
            return;
        }
        // The callback can run before this call returns, for instance when the text doesn't parse
        // or the shortcut is already registered.
        shortcuts->register_shortcut(
            shortcut, [guard](Outcome bound) { guard->completion->complete(std::move(bound)); });
    };
    co_return null_or_error(co_await runtime::await_foreign<Outcome>(std::move(start), [] {}));
}

} // namespace

void register_global_shortcut_routes(ServiceRouter& router, std::weak_ptr<Shortcuts> shortcuts) {
    router.add("plugin:global-shortcut|register", kShortcutArgs,
               [shortcuts](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                   // Not a coroutine itself: it returns the one made by register_shortcut, whose
                   // by-value parameters keep the text and the weak pointer valid through the
                   // wait.
                   return register_shortcut(shortcuts, args.text("shortcut"));
               });
    // Letting go and asking never wait for the desktop: they answer from what is registered.
    router.add("plugin:global-shortcut|unregister", kShortcutArgs,
               [shortcuts](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                   const auto service = shortcuts.lock();
                   // Unregistering a valid shortcut that isn't registered also answers null; text
                   // that doesn't parse gives the error.
                   co_return service ? null_or_error(service->unregister(args.text("shortcut")))
                                     : unavailable();
               });
    router.add("plugin:global-shortcut|is_registered", kShortcutArgs,
               [shortcuts](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                   const auto service = shortcuts.lock();
                   if (!service) {
                       co_return unavailable();
                   }
                   // The lookup uses the canonical form, so "ctrl+k" finds a shortcut registered
                   // as "Control+K". A valid but unregistered one answers false, not an error.
                   const auto registered = service->is_registered(args.text("shortcut"));
                   co_return registered ? bridge::reply_bool(*registered)
                                        : bridge::reply_error(registered.error());
               });
}

} // namespace tessalune::services
