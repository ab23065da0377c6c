/*
 * Offers start at login as three router commands, in one of two sets chosen once at registration.
 * Without a portal, each command runs one Autostart operation on the file pool. With a portal,
 * enabling and disabling first ask on the UI thread, then record the grant on the file pool, and
 * the query reads that record. The helpers take the call context by reference, so each handler
 * awaits them inside its own coroutine, which keeps the context alive.
 */
#include "services/autostart/autostart_routes.hpp"

#include "bridge/args.hpp"
#include "bridge/encode.hpp"
#include "bridge/on_ui_thread.hpp"

#include <fmt/format.h>

namespace tessalune::services {

namespace {

// Runs one file-system operation of the entry off the runtime's workers.
template <class Operation>
asio::awaitable<bridge::Reply> on_disk(bridge::CallContext& context, Operation operation) {
    // Failure can come at two levels: outcome is an error only when the operation threw, while a
    // failure the operation reports itself arrives inside the Reply and is passed on unchanged.
    auto outcome =
        co_await context.runtime->run_blocking(runtime::BlockingClass::FileIo, std::move(operation));
    if (!outcome) {
        co_return bridge::reply_error(outcome.error());
    }
    co_return std::move(*outcome);
}

using PortalAnswer = std::expected<bool, std::string>;

// Asks the portal on the UI thread and waits for its answer; the grant is recorded off the
// runtime's workers, so is_enabled can tell it in a later run.
asio::awaitable<bridge::Reply> through_portal(bridge::CallContext& context,
                                              std::shared_ptr<const Autostart> autostart,
                                              std::shared_ptr<AutostartPortal> portal, bool enable) {
    // Views of string literals, so the text stays valid across every suspension below.
    const std::string_view failure = enable ? "Failed to enable autostart" : "Failed to disable autostart";
    if (!context.app) {
        co_return bridge::reply_error(fmt::format("{}: no desktop", failure));
    }
    // Captures by value, since the portal may answer long after the call. AutostartPortal::Answer
    // is a std::function, so the answer passed in must be copyable.
    auto ask = [portal, enable](auto answer) { portal->request_autostart(enable, std::move(answer)); };
    auto app = context.app;
    const PortalAnswer answer = co_await bridge::on_ui_thread<PortalAnswer>(std::move(app), std::move(ask));
    // No answer means nothing new to record: the last recorded grant stays as it was.
    if (!answer) {
        co_return bridge::reply_error(fmt::format("{}: {}", failure, answer.error()));
    }
    const bool granted = *answer;
    // Runs on a file pool thread, so it carries its own reference to the service and a plain copy
    // of the result.
    auto record = [autostart, granted]() -> bridge::Reply {
        if (auto recorded = autostart->record_portal_grant(granted); !recorded) {
            return bridge::reply_error(recorded.error());
        }
        return bridge::reply_null();
    };
    auto recorded = co_await on_disk(context, std::move(record));
    // A failed write is reported even when the portal granted the request, because is_enabled
    // depends on this record.
    if (!recorded) {
        co_return recorded;
    }
    // A refusal is recorded before it is reported. With an answer of false, enable removes the
    // marker and replies with an error, while disable removes it and replies null, since that is
    // what was asked for.
    if (enable && !granted) {
        co_return bridge::reply_error(fmt::format("{}: the desktop did not allow it", failure));
    }
    co_return bridge::reply_null();
}

} // namespace

void register_autostart_routes(ServiceRouter& router, std::shared_ptr<const Autostart> autostart,
                               std::shared_ptr<AutostartPortal> portal) {
    // The return at the end of this branch keeps the same three command names from being added a
    // second time with the file-based handlers.
    if (portal) {
        router.add(
            "plugin:autostart|enable", bridge::kNoArgs,
            [autostart, portal](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                // Captures live in the handler's closure and are const here, so these local copies
                // are what can be moved into through_portal.
                auto service = autostart;
                auto asked = portal;
                co_return co_await through_portal(context, std::move(service), std::move(asked), true);
            });
        router.add(
            "plugin:autostart|disable", bridge::kNoArgs,
            [autostart, portal](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                auto service = autostart;
                auto asked = portal;
                co_return co_await through_portal(context, std::move(service), std::move(asked), false);
            });
        router.add("plugin:autostart|is_enabled", bridge::kNoArgs,
                   [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                       // Reads the marker rather than asking the portal, so this query needs
                       // neither the UI thread nor context.app.
                       auto operation = [autostart]() -> bridge::Reply {
                           return bridge::reply_bool(autostart->portal_granted());
                       };
                       co_return co_await on_disk(context, std::move(operation));
                   });
        return;
    }
    router.add("plugin:autostart|enable", bridge::kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   // The operation holds its own shared_ptr and is moved into the job, so the
                   // service lives at least until the file work is done.
                   auto operation = [autostart]() -> bridge::Reply {
                       if (auto done = autostart->enable(); !done) {
                           return bridge::reply_error(done.error());
                       }
                       return bridge::reply_null();
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
    router.add("plugin:autostart|disable", bridge::kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   // Disabling twice replies null both times, because disable() accepts an entry
                   // that is already gone.
                   auto operation = [autostart]() -> bridge::Reply {
                       if (auto done = autostart->disable(); !done) {
                           return bridge::reply_error(done.error());
                       }
                       return bridge::reply_null();
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
    router.add("plugin:autostart|is_enabled", bridge::kNoArgs,
               [autostart](bridge::Args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   auto operation = [autostart]() -> bridge::Reply {
                       return bridge::reply_bool(autostart->is_enabled());
                   };
                   co_return co_await on_disk(context, std::move(operation));
               });
}

} // namespace tessalune::services
