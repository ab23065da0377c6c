#pragma once

// The system keyring as the commands see it: entries named by service and account, each
// holding one secret as UTF-8 text. Implementations talk to the platform (the Secret Service
// on the session bus); tests use an in-memory double. Nothing here depends on the platform.

#include <cstddef>
#include <expected>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tessalune::keyring {

// How a keyring operation failed. Only NoEntry is ever treated specially by callers; every
// other kind reaches the page as its description.
enum class ErrorKind {
    PlatformFailure, // the keyring service was unreachable or answered with an error
    NoStorageAccess, // the storage is locked and was not unlocked
    NoEntry,         // no item matches the entry
    BadEncoding,     // the stored secret is not UTF-8
    TooLong,         // an attribute exceeds a platform limit
    Invalid,         // an attribute is not acceptable
    Ambiguous,       // several items match the entry
};

// A failure with its description. Descriptions name accounts and attributes at most, never a
// secret: they end up in the page's rejection texts.
struct KeyringError {
    ErrorKind kind;
    std::string description;

    static KeyringError platform_failure(std::string_view detail) {
        return {ErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
    }
    static KeyringError no_storage_access(std::string_view detail) {
        return {ErrorKind::NoStorageAccess,
                fmt::format("Couldn't access platform secure storage: {}", detail)};
    }
    static KeyringError no_entry() {
        return {ErrorKind::NoEntry, "No matching entry found in secure storage"};
    }
    static KeyringError bad_encoding() { return {ErrorKind::BadEncoding, "Data is not UTF-8 encoded"}; }
    static KeyringError too_long(std::string_view attribute, std::size_t limit) {
        return {ErrorKind::TooLong,
                fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
    }
    static KeyringError invalid(std::string_view attribute, std::string_view reason) {
        return {ErrorKind::Invalid, fmt::format("Attribute {} is invalid: {}", attribute, reason)};
    }
    // items: a description of the matching items (their identities in the keyring, not their
    // secrets).
    static KeyringError ambiguous(std::size_t count, std::string_view items) {
        return {ErrorKind::Ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, items)};
    }
};

template <class T>
using KeyringResult = std::expected<T, KeyringError>;

// One entry (service, account) of the keyring. An entry is only a name: opening it touches
// nothing, and each operation looks the item up afresh.
class KeyringEntry {
public:
    virtual ~KeyringEntry() = default;

    // Creates the item, or replaces the secret of the one item that already matches.
    virtual KeyringResult<void> set_password(std::string_view secret) = 0;
    // The secret of the one matching item; NoEntry when there is none.
    virtual KeyringResult<std::string> get_password() = 0;
    // Removes the one matching item; NoEntry when there is none.
    virtual KeyringResult<void> delete_credential() = 0;
};

class KeyringStore {
public:
    virtual ~KeyringStore() = default;

    virtual KeyringResult<std::unique_ptr<KeyringEntry>> open_entry(std::string_view service,
                                                                    std::string_view account) = 0;
};

} // namespace tessalune::keyring
