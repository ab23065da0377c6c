#include "commands/commands.hpp"
#include "config/build_config.hpp"
#include "keyring/keyring_store.hpp"
#include "runtime/serial_thread.hpp"

#include <exception>
#include <fmt/format.h>

namespace tessalune::commands {

namespace {

using keyring::ErrorKind;
using keyring::KeyringEntry;
using keyring::KeyringError;
using keyring::KeyringResult;
using keyring::KeyringStore;

constexpr std::string_view kSeedAccountPrefix = "e2e-seed:";
// Probed by keyring_is_available and never written.
constexpr std::string_view kSentinelAccount = "sentinel-check";

constexpr std::string_view kOpenFailed = "Keyring entry creation failed: ";
constexpr std::string_view kStoreFailed = "Keyring store failed: ";
constexpr std::string_view kGetFailed = "Keyring get failed: ";
constexpr std::string_view kDeleteFailed = "Keyring delete failed: ";

// The user id is used exactly as received: trimming or folding it would let two users share
// an entry.
std::string seed_account(std::string_view user_id) {
    std::string account(kSeedAccountPrefix);
    account += user_id;
    return account;
}

bridge::Reply failure(std::string_view prefix, const KeyringError& error) {
    return bridge::reply_error(fmt::format("{}{}", prefix, error.description));
}

KeyringResult<std::unique_ptr<KeyringEntry>> open_entry(const KeyringStoreFactory& open_store,
                                                        std::string_view account) {
    auto store = open_store ? open_store() : nullptr;
    if (!store) {
        return std::unexpected(KeyringError::platform_failure("no keyring client could be opened"));
    }
    return store->open_entry(config::kIdentifier, account);
}

bridge::Reply store_seed(const KeyringStoreFactory& open_store, const bridge::Args& args) {
    auto entry = open_entry(open_store, seed_account(args.text("userId")));
    if (!entry) {
        return failure(kOpenFailed, entry.error());
    }
    if (auto stored = (*entry)->set_password(args.text("envelopeJson")); !stored) {
        return failure(kStoreFailed, stored.error());
    }
    return bridge::reply_null();
}

bridge::Reply get_seed(const KeyringStoreFactory& open_store, const bridge::Args& args) {
    auto entry = open_entry(open_store, seed_account(args.text("userId")));
    if (!entry) {
        return failure(kOpenFailed, entry.error());
    }
    auto envelope = (*entry)->get_password();
    if (!envelope) {
        if (envelope.error().kind == ErrorKind::NoEntry) {
            return bridge::reply_null();
        }
        return failure(kGetFailed, envelope.error());
    }
    return bridge::reply_text(*envelope);
}

bridge::Reply delete_seed(const KeyringStoreFactory& open_store, const bridge::Args& args) {
    auto entry = open_entry(open_store, seed_account(args.text("userId")));
    if (!entry) {
        return failure(kOpenFailed, entry.error());
    }
    if (auto deleted = (*entry)->delete_credential();
        !deleted && deleted.error().kind != ErrorKind::NoEntry) {
        return failure(kDeleteFailed, deleted.error());
    }
    return bridge::reply_null();
}

// Reads, never writes: a keyring that answers "nothing here" is as usable as one that returns
// a secret, which is dropped unread.
bridge::Reply is_available(const KeyringStoreFactory& open_store, const bridge::Args&) {
    auto entry = open_entry(open_store, kSentinelAccount);
    if (!entry) {
        return bridge::reply_bool(false);
    }
    auto probe = (*entry)->get_password();
    return bridge::reply_bool(probe.has_value() || probe.error().kind == ErrorKind::NoEntry);
}

// The one serial line of every keyring call in the process: a thread of its own, so calls
// keep their arrival order, a slow Secret Service or an unlock prompt waiting for the user holds
// that thread instead of the UI thread, and file reads stuck on the file-I/O pool (a pipe with
// no writer, say) can never hold up the keyring. Process-wide; finish_keyring_calls() joins it
// at exit.
runtime::SerialThread& keyring_line() {
    static auto* line = new runtime::SerialThread();
    return *line;
}

using KeyringBody = bridge::Reply (*)(const KeyringStoreFactory&, const bridge::Args&);

void bind_keyring_row(bridge::CommandRegistry& registry, std::string_view name, KeyringBody body,
                      std::shared_ptr<const KeyringStoreFactory> open_store) {
    registry.bind_handoff(name, [name, body, open_store = std::move(open_store)](
                                    bridge::Args args, bridge::CallContext, bridge::ReplyFn answer) {
        keyring_line().post(
            [name, body, open_store, args = std::move(args), answer = std::move(answer)]() mutable {
                bridge::Reply reply;
                try {
                    reply = body(*open_store, args);
                } catch (const std::exception& error) {
                    // Stores report their failures as values, so this is an allocation
                    // failure or a bug; its text carries no secret.
                    reply = bridge::reply_error(fmt::format("command {} failed: {}", name, error.what()));
                }
                answer(std::move(reply));
            });
    });
}

} // namespace

bool finish_keyring_calls(std::chrono::milliseconds limit) {
    return keyring_line().finish(limit);
}

void bind_keyring_commands(bridge::CommandRegistry& registry, KeyringStoreFactory open_store) {
    auto shared = std::make_shared<const KeyringStoreFactory>(std::move(open_store));
    bind_keyring_row(registry, "keyring_store_seed", store_seed, shared);
    bind_keyring_row(registry, "keyring_get_seed", get_seed, shared);
    bind_keyring_row(registry, "keyring_delete_seed", delete_seed, shared);
    bind_keyring_row(registry, "keyring_is_available", is_available, shared);
}

} // namespace tessalune::commands
