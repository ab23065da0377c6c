/*
 * Answers one bridge command that writes a message to the program's log: the level's name is
 * looked up in a fixed table, then the escaped message is logged and the reply is null. An unknown
 * level gets an error reply and logs nothing.
 */
#include "services/log/log_routes.hpp"

#include "bridge/args.hpp"
#include "support/logging.hpp"

#include <array>
#include <fmt/format.h>

namespace tessalune::services {

namespace {

using bridge::ArgSpec;
using enum bridge::ArgType;
using enum bridge::Presence;

constexpr std::string_view kLog = "plugin:log|log";
constexpr std::array kLogArgs{ArgSpec{"level", Text, Required}, ArgSpec{"message", Text, Required}};

struct LevelName {
    std::string_view name;
    logging::Level level;
};
constexpr std::array kLevels{
    LevelName{"trace", logging::Level::Trace}, LevelName{"debug", logging::Level::Debug},
    LevelName{"info", logging::Level::Info},   LevelName{"warn", logging::Level::Warn},
    LevelName{"error", logging::Level::Error},
};
// Kept in step with kLevels by hand: the shared size rejects an extra name at compile time, but a
// missing one would leave an empty entry in the error text.
constexpr std::array<std::string_view, kLevels.size()> kLevelNames{"trace", "debug", "info", "warn", "error"};

} // namespace

void register_log_routes(ServiceRouter& router) {
    router.add(std::string(kLog), kLogArgs,
               [](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                   const auto& name = args.text("level");
                   // The match is exact, case included: "warn" gives Level::Warn, while "WARN"
                   // reaches the end and is refused.
                   const auto* level = std::ranges::find(kLevels, name, &LevelName::name);
                   if (level == kLevels.end()) {
                       co_return bridge::reply_error(bridge::invalid_args_text(
                           "level", kLog, bridge::unknown_variant_text(name, kLevelNames)));
                   }
                   logging::log(level->level, logging::Target::Webview,
                                logging::escape_message(args.text("message")));
                   co_return bridge::reply_null();
               });
}

} // namespace tessalune::services
