#pragma once

#include "keyring/keyring_store.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tessalune::keyring {

// The lookup attribute that completes an entry's name besides service and account, and its
// one value: items of the default collection.
inline constexpr std::string_view kTargetAttribute = "target";
inline constexpr std::string_view kDefaultTarget = "default";
// Names this client on the items it writes. Lookups never use it, so items written by other
// clients with the same service, username and target are found, and ours are found by them.
inline constexpr std::string_view kApplicationAttribute = "application";
inline constexpr std::string_view kApplicationName = "tessalune-desktop";
// The profile (config/profile.hpp) an item belongs to, on the items of every profile but the
// default one. The default profile's items are what they always were, without it: its lookups
// pass over every item that carries one, and a named profile's lookups ask for its own name.
inline constexpr std::string_view kProfileAttribute = "profile";

// The freedesktop Secret Service on the session bus, through libsecret's synchronous API.
// Every call blocks on D-Bus round trips and, for a locked collection, on the unlock prompt
// until the user answers it, so it must never run on the UI thread. Holds no state: each
// operation connects, searches and lets go.
class SecretServiceStore final : public KeyringStore {
public:
    // The default profile's items.
    SecretServiceStore() = default;
    // The items of the profile of this name; empty names the default profile.
    explicit SecretServiceStore(std::string profile) : m_profile(std::move(profile)) {}

    KeyringResult<std::unique_ptr<KeyringEntry>> open_entry(std::string_view service,
                                                            std::string_view account) override;

private:
    std::string m_profile;
};

} // namespace tessalune::keyring
