/*
 * Declares the commands the page can call, with how each runs and which arguments it takes, as one
 * table fixed at compile time. find_command gives the row for a name, decode_args checks the
 * payload against that row, and arg_type_name supplies the wording for its type errors. Rows and
 * argument lists have static storage, so pointers to them stay valid for the whole run.
 */
#include "bridge/command_table.hpp"

#include <array>

namespace tessalune::bridge {

namespace {

using enum ArgType;
using enum Presence;
using enum CommandKind;

constexpr std::array kPath{ArgSpec{"path", Text, Required}};
constexpr std::array kCount{ArgSpec{"count", U32, Required}};
constexpr std::array kEnabled{ArgSpec{"enabled", Boolean, Required}};
constexpr std::array kUserId{ArgSpec{"userId", Text, Required}};
// Arguments are decoded in this order, so when both are wrong the rejection names userId.
constexpr std::array kStoreSeed{ArgSpec{"userId", Text, Required}, ArgSpec{"envelopeJson", Text, Required}};
constexpr std::array kWrapSeed{ArgSpec{"userId", Text, Required}, ArgSpec{"seedB64", Text, Required}};
constexpr std::array kUnwrapSeed{
    ArgSpec{"userId", Text, Required},
    ArgSpec{"ephemeralPubB64", Text, Required},
    ArgSpec{"wrappedSeedB64", Text, Required},
    ArgSpec{"nonceB64", Text, Required},
};
// Absent or null reads as nullopt; 65535 is the highest number accepted.
constexpr std::array kPort{ArgSpec{"port", U16, Optional}};
// Shared by bg_service_start and bg_service_update_session, so a change here alters what both
// accept.
constexpr std::array kSyncConfig{
    ArgSpec{"backendUrl", Text, Required},
    ArgSpec{"sessionCookie", Text, Required},
    ArgSpec{"userId", Text, Required},
    ArgSpec{"syncIntervalSecs", U64, Optional},
    ArgSpec{"enableNotifications", Boolean, Optional},
};

// The size is written out and has to grow with each added row, or the table does not compile.
constexpr std::array<CommandSpec, 29> kTable{{
    {"get_backend_url", Sync, kNoArgs},
    {"get_ws_url", Sync, kNoArgs},
    {"is_dev_build", Sync, kNoArgs},
    {"get_available_servers", Sync, kNoArgs},
    {"check_backend_health", Async, kNoArgs},
    {"read_dropped_file", Async, kPath},
    {"pick_file", Async, kNoArgs},
    {"set_badge_count", Sync, kCount},
    {"set_tray_unread", Sync, kCount},
    {"set_minimize_to_tray", Sync, kEnabled},
    {"keyring_store_seed", Sync, kStoreSeed},
    {"keyring_get_seed", Sync, kUserId},
    {"keyring_delete_seed", Sync, kUserId},
    {"keyring_is_available", Sync, kNoArgs},
    {"se_is_available", Sync, kNoArgs},
    {"se_wrap_seed", Sync, kWrapSeed},
    {"se_unwrap_seed", Sync, kUnwrapSeed},
    {"se_get_attestation_chain", Sync, kUserId},
    {"se_get_security_level", Sync, kUserId},
    {"check_device_integrity", Sync, kNoArgs},
    {"set_secure_screen", Sync, kEnabled},
    {"get_secure_screen", Sync, kNoArgs},
    {"whip_start", Async, kPort},
    {"whip_stop", Async, kNoArgs},
    {"whip_is_running", Sync, kNoArgs},
    {"bg_service_start", Async, kSyncConfig},
    {"bg_service_stop", Async, kNoArgs},
    {"bg_service_status", Async, kNoArgs},
    {"bg_service_update_session", Async, kSyncConfig},
}};

} // namespace

std::span<const CommandSpec> command_table() {
    return kTable;
}

// Exact, case-sensitive match; nullptr for an unknown name, which the caller must check before
// decoding.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : kTable) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

// Completes "expected ..." in the messages of args.cpp, hence the article in each phrase. A new
// ArgType without a case reads as "a value".
std::string_view arg_type_name(ArgType type) {
    switch (type) {
    case Text:
        return "a string";
    case Boolean:
        return "a boolean";
    case U16:
        return "an unsigned 16-bit integer";
    case U32:
        return "an unsigned 32-bit integer";
    case U64:
        return "an unsigned 64-bit integer";
    case I32:
        return "a 32-bit integer";
    case TextList:
        return "a sequence of strings";
    case FileFilters:
        return "a sequence of file filters";
    }
    return "a value";
}

} // namespace tessalune::bridge
