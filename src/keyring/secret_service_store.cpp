#include "keyring/secret_service_store.hpp"

#include "config/build_config.hpp"
#include "support/gobject_ptr.hpp"
#include "support/utf8.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <string>
#include <vector>

namespace tessalune::keyring {

namespace {

using tessalune::adopt;
using tessalune::GErrorPtr;
using tessalune::GObjectPtr;

constexpr std::string_view kServiceAttribute = "service";
constexpr std::string_view kUsernameAttribute = "username";

// Items are named by their service, username and target attributes alone, whoever wrote
// them, so every call passes no schema: with one, libsecret adds its own schema-name attribute
// to the items it creates (even when told not to match on it), and those items would differ
// from the ones other clients write for the same entry.
constexpr const SecretSchema* kNoSchema = nullptr;

// Text as the Secret Service stores it (the secret is sent with its length).
constexpr const char* kContentType = "text/plain";

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Errors of a locked collection, and the cancellation some calls report when the unlock prompt
// is dismissed, mean the storage was not opened to us; anything else is the platform failing.
KeyringError error_from(const GError& error) {
    if (g_error_matches(&error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        return KeyringError::no_storage_access(error.message);
    }
    return KeyringError::platform_failure(error.message);
}

// Attribute values travel as D-Bus strings, which are UTF-8 without NUL bytes. A NUL would
// otherwise cut the value short on its way through C strings and name someone else's entry.
KeyringResult<void> check_attribute(std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        return std::unexpected(KeyringError::invalid(name, "it contains a NUL character"));
    }
    if (!is_valid_utf8(value)) {
        return std::unexpected(KeyringError::invalid(name, "it is not valid UTF-8"));
    }
    return {};
}

std::string_view object_path(SecretItem* item) {
    return g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
}

// A fresh connection for each operation, so that nothing outlives it: a keyring daemon that
// restarted between two commands is simply found again.
KeyringResult<GObjectPtr<SecretService>> connect() {
    GError* raw = nullptr;
    auto service =
        adopt(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
    GErrorPtr error(raw);
    if (!service) {
        return std::unexpected(error ? error_from(*error) : KeyringError::platform_failure("no connection"));
    }
    return service;
}

// Opens the item's collection when it is locked, showing the desktop's unlock prompt if the
// keyring wants one; the call waits for the user's answer.
KeyringResult<void> unlock(SecretService* service, SecretItem* item) {
    if (secret_item_get_locked(item) == FALSE) {
        return {};
    }
    GList objects{item, nullptr, nullptr};
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &raw);
    GErrorPtr error(raw);
    const bool opened = unlocked != nullptr;
    g_list_free_full(unlocked, g_object_unref);
    if (error) {
        return std::unexpected(error_from(*error));
    }
    if (!opened) {
        return std::unexpected(
            KeyringError::no_storage_access("the collection is locked and the unlock prompt was dismissed"));
    }
    return {};
}

bool has_attribute(SecretItem* item, std::string_view name) {
    HashTablePtr attributes(secret_item_get_attributes(item));
    return attributes && g_hash_table_contains(attributes.get(), std::string(name).c_str());
}

class SecretServiceEntry final : public KeyringEntry {
public:
    SecretServiceEntry(std::string_view service, std::string_view account, std::string_view profile)
        : m_service(service), m_account(account), m_profile(profile) {}

    KeyringResult<void> set_password(std::string_view secret) override {
        auto found = search();
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        SecretValuePtr value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
        if (found->items.empty()) {
            return create(found->service.get(), value.get());
        }
        auto item = single(*found);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        if (auto opened = unlock(found->service.get(), *item); !opened) {
            return opened;
        }
        GError* raw = nullptr;
        secret_item_set_secret_sync(*item, value.get(), nullptr, &raw);
        if (GErrorPtr error(raw); error) {
            return std::unexpected(error_from(*error));
        }
        return {};
    }

    KeyringResult<std::string> get_password() override {
        auto found = find_unlocked();
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        SecretItem* item = found->items.front().get();
        GError* raw = nullptr;
        secret_item_load_secret_sync(item, nullptr, &raw);
        if (GErrorPtr error(raw); error) {
            return std::unexpected(error_from(*error));
        }
        SecretValuePtr value(secret_item_get_secret(item));
        if (!value) {
            return std::unexpected(KeyringError::no_storage_access("the item's secret could not be read"));
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string_view text(bytes, length);
        if (!is_valid_utf8(text)) {
            return std::unexpected(KeyringError::bad_encoding());
        }
        return std::string(text);
    }

    KeyringResult<void> delete_credential() override {
        auto found = find_unlocked();
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        GError* raw = nullptr;
        secret_item_delete_sync(found->items.front().get(), nullptr, &raw);
        if (GErrorPtr error(raw); error) {
            return std::unexpected(error_from(*error));
        }
        return {};
    }

private:
    struct Found {
        GObjectPtr<SecretService> service;
        std::vector<GObjectPtr<SecretItem>> items;
    };

    HashTablePtr lookup_attributes() const {
        HashTablePtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
        // The table borrows the texts: it never outlives this entry.
        g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute.data()),
                            const_cast<char*>(m_service.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>(kUsernameAttribute.data()),
                            const_cast<char*>(m_account.c_str()));
        g_hash_table_insert(attributes.get(), const_cast<char*>(kTargetAttribute.data()),
                            const_cast<char*>(kDefaultTarget.data()));
        if (!m_profile.empty()) {
            g_hash_table_insert(attributes.get(), const_cast<char*>(kProfileAttribute.data()),
                                const_cast<char*>(m_profile.c_str()));
        }
        return attributes;
    }

    // Every item of every collection that carries the three lookup attributes, locked or not:
    // the caller decides what none or several of them mean.
    KeyringResult<Found> search() const {
        auto service = connect();
        if (!service) {
            return std::unexpected(std::move(service.error()));
        }
        auto attributes = lookup_attributes();
        GError* raw = nullptr;
        GList* list = secret_service_search_sync(service->get(), kNoSchema, attributes.get(),
                                                 SECRET_SEARCH_ALL, nullptr, &raw);
        GErrorPtr error(raw);
        Found found{std::move(*service), {}};
        for (GList* node = list; node != nullptr; node = node->next) {
            GObjectPtr<SecretItem> item(static_cast<SecretItem*>(node->data));
            // A search matches every item that has the attributes asked for, whatever others it
            // has: the default profile's lookup would find every profile's item of the account.
            if (m_profile.empty() && has_attribute(item.get(), kProfileAttribute)) {
                continue;
            }
            found.items.push_back(std::move(item));
        }
        g_list_free(list);
        if (error) {
            return std::unexpected(error_from(*error));
        }
        return found;
    }

    // Never picks one of several: which of them is the user's seed is not ours to guess.
    KeyringResult<SecretItem*> single(const Found& found) const {
        if (found.items.empty()) {
            return std::unexpected(KeyringError::no_entry());
        }
        if (found.items.size() > 1) {
            std::string paths;
            for (const auto& item : found.items) {
                paths += paths.empty() ? "[" : ", ";
                paths += object_path(item.get());
            }
            paths += "]";
            return std::unexpected(KeyringError::ambiguous(found.items.size(), paths));
        }
        return found.items.front().get();
    }

    // The one matching item, unlocked; it is the only element of the result's items.
    KeyringResult<Found> find_unlocked() const {
        auto found = search();
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        auto item = single(*found);
        if (!item) {
            return std::unexpected(std::move(item.error()));
        }
        if (auto opened = unlock(found->service.get(), *item); !opened) {
            return std::unexpected(std::move(opened.error()));
        }
        return found;
    }

    KeyringResult<void> create(SecretService* service, SecretValue* value) const {
        auto attributes = lookup_attributes();
        g_hash_table_insert(attributes.get(), const_cast<char*>(kApplicationAttribute.data()),
                            const_cast<char*>(kApplicationName.data()));
        const auto label = fmt::format("{} keyring entry: account '{}', service '{}', target '{}'",
                                       config::kProductName, m_account, m_service, kDefaultTarget);
        GError* raw = nullptr;
        secret_service_store_sync(service, kNoSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &raw);
        if (GErrorPtr error(raw); error) {
            return std::unexpected(error_from(*error));
        }
        return {};
    }

    std::string m_service;
    std::string m_account;
    std::string m_profile; // empty: the default profile
};

} // namespace

KeyringResult<std::unique_ptr<KeyringEntry>> SecretServiceStore::open_entry(std::string_view service,
                                                                            std::string_view account) {
    if (auto checked = check_attribute(kServiceAttribute, service); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = check_attribute(kUsernameAttribute, account); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::make_unique<SecretServiceEntry>(service, account, m_profile);
}

} // namespace tessalune::keyring
