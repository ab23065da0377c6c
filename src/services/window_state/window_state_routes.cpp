/*
 * Exposes saving and restoring of window states to the page. Each handler reads its arguments,
 * packs the work into a closure and suspends until that closure's answer callback is called, so
 * the coroutine itself never touches a window. Saving reports failure to the page; restoring does
 * not.
 */
#include "services/window_state/window_state_routes.hpp"

#include "bridge/app_handle.hpp"
#include "bridge/args.hpp"
#include "bridge/encode.hpp"
#include "bridge/on_ui_thread.hpp"
#include "services/window_state/window_state.hpp"

#include <array>
#include <fmt/format.h>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using enum bridge::ArgType;
using enum bridge::Presence;

constexpr std::array kSaveStateArgs{ArgSpec{"flags", U32, Optional}};
constexpr std::array kRestoreArgs{ArgSpec{"label", Text, Required}, ArgSpec{"flags", U32, Optional}};

// Missing flags mean all six aspects, but an explicit 0 stays 0 and selects none. The mask drops
// unknown bits: 65 becomes 1, size alone.
std::uint32_t flags_of(const bridge::Args& args) {
    return static_cast<std::uint32_t>(args.optional_number("flags").value_or(kStateAll)) & kStateAll;
}

} // namespace

void register_window_state_routes(ServiceRouter& router) {
    router.add("plugin:window-state|save_window_state", kSaveStateArgs,
               [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto flags = flags_of(args);
                   // The states are taken on the UI thread; the answer comes once they are on disk.
                   auto start = [flags](bridge::WindowView& view, auto answer) {
                       // The answer is handed on to the save's completion callback instead of
                       // being called here, which keeps the coroutine suspended until the outcome
                       // is known.
                       view.save_window_state(flags,
                                              [answer](std::expected<void, std::string> saved) mutable {
                                                  answer(std::move(saved));
                                              });
                   };
                   auto saved = co_await bridge::on_ui_thread<std::expected<void, std::string>>(
                       context.app, std::move(start));
                   if (!saved) {
                       co_return bridge::reply_error(
                           fmt::format("Failed to save the window state: {}", saved.error()));
                   }
                   co_return bridge::reply_null();
               });
    router.add("plugin:window-state|restore_state", kRestoreArgs,
               [](bridge::Args args, bridge::CallContext context) -> asio::awaitable<bridge::Reply> {
                   const auto flags = flags_of(args);
                   auto label = args.take_text("label");
                   // The closure owns its copies of label and flags, as it runs on another thread
                   // than the one that read the arguments.
                   auto start = [label, flags](bridge::WindowView& view, auto answer) {
                       view.restore_window_state(label, flags, std::move(answer));
                   };
                   // A window without a saved state stays as it is.
                   co_await bridge::on_ui_thread<bool>(context.app, std::move(start));
                   // The bool from the restore is discarded, so the page gets null whether or not
                   // anything was restored.
                   co_return bridge::reply_null();
               });
}

} // namespace tessalune::services
