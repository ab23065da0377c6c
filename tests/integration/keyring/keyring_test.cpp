// The keyring commands through the bridge against a real Secret Service (gnome-keyring) on a
// private session bus. run.sh starts each session and picks the suites that fit it:
// SecretService.* with an unlocked keyring, LockedCollection.* with a keyring that the test
// locks, NoSecretService.* on a bus where nothing provides the Secret Service.

#include "commands/commands.hpp"
#include "keyring/secret_service_store.hpp"
#include "support/bridge_harness.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessalune {
namespace {

using testing::BridgeHarness;

constexpr std::string_view kService = "com.tessalune.app";
constexpr std::string_view kEnvelope = R"({"v":1,"wrapped":"TEST-ENVELOPE-DO-NOT-LEAK"})";

struct ItemInfo {
    std::string path;
    std::string label;
    std::map<std::string, std::string> attributes;
    guint64 modified = 0;
    bool operator==(const ItemInfo&) const = default;
};

// Every item of the Secret Service whose attributes include these, read with libsecret
// directly, around the code under test.
std::vector<ItemInfo> items_with(const std::map<std::string, std::string>& wanted) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
        ADD_FAILURE() << "no Secret Service: " << error->message;
        g_error_free(error);
        return {};
    }
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : wanted) {
        g_hash_table_insert(attributes, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    GList* found =
        secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    std::vector<ItemInfo> items;
    for (GList* node = found; node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        ItemInfo info;
        info.path = g_dbus_proxy_get_object_path(reinterpret_cast<GDBusProxy*>(item));
        gchar* label = secret_item_get_label(item);
        info.label = label;
        g_free(label);
        GHashTable* table = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, table);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            info.attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        }
        g_hash_table_unref(table);
        info.modified = secret_item_get_modified(item);
        items.push_back(std::move(info));
    }
    g_list_free_full(found, g_object_unref);
    g_object_unref(service);
    if (error != nullptr) {
        ADD_FAILURE() << "search failed: " << error->message;
        g_error_free(error);
    }
    return items;
}

std::vector<ItemInfo> seed_items(const std::string& user_id) {
    return items_with(
        {{"service", std::string(kService)}, {"username", "e2e-seed:" + user_id}, {"target", "default"}});
}

// Runs a command, returning its standard output and exit status.
std::pair<std::string, int> run(const std::string& command, const std::string& input = {}) {
    const auto output_file = ::testing::TempDir() + "keyring_command_output";
    FILE* pipe = ::popen((command + " >" + output_file).c_str(), "w");
    if (pipe == nullptr) {
        return {"", -1};
    }
    std::fwrite(input.data(), 1, input.size(), pipe);
    const int status = ::pclose(pipe);
    std::string output;
    if (FILE* file = std::fopen(output_file.c_str(), "rb")) {
        std::array<char, 4096> buffer{};
        std::size_t read = 0;
        while ((read = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            output.append(buffer.data(), read);
        }
        std::fclose(file);
    }
    return {output, status};
}

// Another client of the Secret Service writes an item for this account, with extra attributes
// if asked to.
void store_as_another_client(const std::string& account, const std::string& secret,
                             const std::string& extra = {}) {
    const auto [output, status] =
        run("secret-tool store --label='written elsewhere' service com.tessalune.app username '" + account +
                "' target default " + extra,
            secret);
    ASSERT_EQ(status, 0) << output;
}

std::string default_collection_path() {
    const auto [output, status] = run("busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
                                      "org.freedesktop.Secret.Service ReadAlias s default");
    EXPECT_EQ(status, 0);
    // The answer reads: o "/org/freedesktop/secrets/collection/login"
    const auto open = output.find('"');
    const auto close = output.rfind('"');
    return open == std::string::npos || close <= open ? std::string()
                                                      : output.substr(open + 1, close - open - 1);
}

// The commands as the application binds them, through the bridge. The tests write to the
// Secret Service on the session bus, so they refuse to run anywhere but in run.sh's sessions.
class KeyringBridge : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TESSALUNE_TEST_KEYRING_SESSION") == nullptr) {
            GTEST_FAIL()
                << "run these tests through tests/integration/keyring/run.sh, never against a real keyring";
        }
    }

    // The default profile's commands, or those of the profile of this name.
    static std::shared_ptr<const bridge::CommandRegistry> registry(std::string profile = {}) {
        commands::CommandServices services;
        services.keyring_store = [profile] { return std::make_shared<keyring::SecretServiceStore>(profile); };
        return commands::make_registry(std::move(services));
    }

    static Json user(std::string id) { return Json{{"userId", std::move(id)}}; }
    static Json store(std::string id, std::string_view envelope) {
        return Json{{"userId", std::move(id)}, {"envelopeJson", envelope}};
    }

    BridgeHarness bridge{registry()};
};

using SecretService = KeyringBridge;

TEST_F(SecretService, StoreReplacesAndDeleteIsIdempotent) {
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("u1")), "null");
    EXPECT_EQ(bridge.ok("keyring_store_seed", store("u1", "first")), "null");
    EXPECT_EQ(bridge.ok("keyring_store_seed", store("u1", kEnvelope)), "null");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("u1")), bridge::encode_string(kEnvelope));
    EXPECT_EQ(seed_items("u1").size(), 1u);

    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("u1")), "null");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("u1")), "null");
    EXPECT_EQ(seed_items("u1").size(), 0u);
    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("u1")), "null");
    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("never-stored")), "null");
    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("never-stored")), "null");
}

TEST_F(SecretService, ItemsSitInTheDefaultCollectionWithTheSharedLayout) {
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("layout", kEnvelope)), "null");
    const auto items = seed_items("layout");
    ASSERT_EQ(items.size(), 1u);
    // No schema-name attribute of ours: other clients find the item by the three lookup
    // attributes. gnome-keyring itself gives every item a type and, once it has written the
    // collection to disk and read it back, reports the generic one as an attribute, sooner or
    // later depending on the daemon's timing; that one is the daemon's, not ours.
    auto attributes = items[0].attributes;
    if (const auto type = attributes.find("xdg:schema");
        type != attributes.end() && type->second == "org.freedesktop.Secret.Generic") {
        attributes.erase(type);
    }
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"service", "com.tessalune.app"},
                                                              {"username", "e2e-seed:layout"},
                                                              {"target", "default"},
                                                              {"application", "tessalune-desktop"}}));
    EXPECT_NE(items[0].label.find("e2e-seed:layout"), std::string::npos) << items[0].label;
    EXPECT_NE(items[0].label.find("com.tessalune.app"), std::string::npos) << items[0].label;
    EXPECT_NE(items[0].label.find("default"), std::string::npos) << items[0].label;
    const auto collection = default_collection_path();
    ASSERT_FALSE(collection.empty());
    EXPECT_TRUE(items[0].path.starts_with(collection + "/")) << items[0].path << " not in " << collection;
}

TEST_F(SecretService, UserIdsAreAccountsVerbatim) {
    const std::vector<std::string> ids = {"Case", "case", "a:b", " with spaces ", ""};
    for (const auto& id : ids) {
        ASSERT_EQ(bridge.ok("keyring_store_seed", store(id, "envelope of [" + id + "]")), "null") << id;
    }
    for (const auto& id : ids) {
        EXPECT_EQ(bridge.ok("keyring_get_seed", user(id)), bridge::encode_string("envelope of [" + id + "]"))
            << id;
        EXPECT_EQ(seed_items(id).size(), 1u) << "account 'e2e-seed:" << id << "'";
    }
    // A NUL would cut the account short in C strings and name another user's entry.
    EXPECT_EQ(bridge.error("keyring_store_seed", store(std::string("a\0b", 3), kEnvelope)),
              "Keyring entry creation failed: Attribute username is invalid: it contains a NUL character");
    EXPECT_EQ(seed_items("a").size(), 0u);
}

TEST_F(SecretService, EnvelopesComeBackByteForByte) {
    const std::vector<std::string> envelopes = {
        R"({"ct":"héllo wörld ✓ 日本語 𝄞 🙂"})",
        std::string("before\0after", 12),
        std::string(256 * 1024, 'x') + "ÿ",
        "",
    };
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        ASSERT_EQ(bridge.ok("keyring_store_seed", store("bytes", envelopes[i])), "null") << i;
        EXPECT_EQ(bridge.ok("keyring_get_seed", user("bytes")), bridge::encode_string(envelopes[i])) << i;
    }
}

TEST_F(SecretService, ItemsAreSharedWithOtherClients) {
    store_as_another_client("e2e-seed:foreign", "written by another client ✓");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("foreign")),
              bridge::encode_string("written by another client ✓"));
    // A store replaces that item's secret rather than adding a second item, and the other
    // client reads what we wrote.
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("foreign", kEnvelope)), "null");
    EXPECT_EQ(seed_items("foreign").size(), 1u);
    const auto [looked_up, status] =
        run("secret-tool lookup service com.tessalune.app username e2e-seed:foreign target default");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(looked_up, kEnvelope);
}

TEST_F(SecretService, SeveralMatchingItemsAreNeverPickedFrom) {
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("twice", kEnvelope)), "null");
    store_as_another_client("e2e-seed:twice", "a second copy", "copy 2");
    ASSERT_EQ(seed_items("twice").size(), 2u);
    const std::map<std::string, std::string> prefixes = {{"keyring_get_seed", "Keyring get failed: "},
                                                         {"keyring_store_seed", "Keyring store failed: "},
                                                         {"keyring_delete_seed", "Keyring delete failed: "}};
    for (const auto& [command, prefix] : prefixes) {
        const auto text =
            bridge.error(command, command == "keyring_store_seed" ? store("twice", "new") : user("twice"));
        EXPECT_TRUE(
            text.starts_with(prefix + "Entry is matched by 2 credentials: [/org/freedesktop/secrets/"))
            << text;
        EXPECT_EQ(text.find("TEST-ENVELOPE"), std::string::npos);
        EXPECT_EQ(text.find("second copy"), std::string::npos);
    }
    EXPECT_EQ(seed_items("twice").size(), 2u);
}

// A named profile's items carry its name; the default profile's items stay as they always were,
// without one, and neither profile ever sees the other's, even for the same account.
TEST_F(SecretService, ProfilesKeepTheirOwnItemsAndTheDefaultOnesStayAsTheyWere) {
    BridgeHarness work{registry("work")};
    store_as_another_client("e2e-seed:both", "written before profiles");
    EXPECT_EQ(work.ok("keyring_get_seed", user("both")), "null");
    ASSERT_EQ(work.ok("keyring_store_seed", store("both", "work's envelope")), "null");
    ASSERT_EQ(seed_items("both").size(), 2u);
    const auto work_items = items_with({{"username", "e2e-seed:both"}, {"profile", "work"}});
    ASSERT_EQ(work_items.size(), 1u);
    EXPECT_EQ(work_items[0].attributes.at("service"), "com.tessalune.app");

    // Each profile reads, replaces and deletes its own item and never picks from both.
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("both")), bridge::encode_string("written before profiles"));
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("both", kEnvelope)), "null");
    EXPECT_EQ(seed_items("both").size(), 2u);
    EXPECT_EQ(work.ok("keyring_get_seed", user("both")), bridge::encode_string("work's envelope"));
    const auto [looked_up, status] = run(
        "secret-tool lookup service com.tessalune.app username e2e-seed:both target default profile work");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(looked_up, "work's envelope");
    ASSERT_EQ(bridge.ok("keyring_delete_seed", user("both")), "null");
    EXPECT_EQ(work.ok("keyring_get_seed", user("both")), bridge::encode_string("work's envelope"));
    ASSERT_EQ(work.ok("keyring_delete_seed", user("both")), "null");
    EXPECT_EQ(seed_items("both").size(), 0u);

    // Another profile's item is not the default profile's either.
    ASSERT_EQ(work.ok("keyring_store_seed", store("work-only", kEnvelope)), "null");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("work-only")), "null");
    BridgeHarness home{registry("home")};
    EXPECT_EQ(home.ok("keyring_get_seed", user("work-only")), "null");
}

TEST_F(SecretService, TheProbeAnswersTrueAndLeavesTheKeyringUnchanged) {
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("probed", kEnvelope)), "null");
    const auto before = items_with({{"service", std::string(kService)}});
    EXPECT_EQ(bridge.ok("keyring_is_available"), "true");
    EXPECT_EQ(bridge.ok("keyring_is_available"), "true");
    EXPECT_EQ(items_with({{"service", std::string(kService)}}), before);
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("probed")), bridge::encode_string(kEnvelope));
}

// The keyring is locked after the first store and cannot be unlocked: without a display the
// unlock prompt that the keyring daemon tries to show is dismissed at once.
using LockedCollection = KeyringBridge;

TEST_F(LockedCollection, CommandsRejectAsNoAccessAndChangeNothing) {
    ASSERT_EQ(bridge.ok("keyring_store_seed", store("kept", kEnvelope)), "null");
    const auto collection = default_collection_path();
    ASSERT_FALSE(collection.empty());
    const auto [output, status] = run("busctl --user call org.freedesktop.secrets /org/freedesktop/secrets "
                                      "org.freedesktop.Secret.Service Lock ao 1 " +
                                      collection);
    ASSERT_EQ(status, 0) << output;
    const auto before = items_with({{"service", std::string(kService)}});
    ASSERT_EQ(before.size(), 1u);

    const std::string no_access = "Couldn't access platform secure storage: ";
    const std::vector<std::pair<std::string, Json>> calls = {
        {"Keyring get failed: ", user("kept")},
        {"Keyring store failed: ", store("kept", "replacement")},
        {"Keyring store failed: ", store("new-user", "fresh")},
        {"Keyring delete failed: ", user("kept")},
    };
    for (const auto& [prefix, args] : calls) {
        const std::string command = prefix.starts_with("Keyring get")     ? "keyring_get_seed"
                                    : prefix.starts_with("Keyring store") ? "keyring_store_seed"
                                                                          : "keyring_delete_seed";
        const auto text = bridge.error(command, args);
        EXPECT_TRUE(text.starts_with(prefix + no_access)) << command << ": " << text;
        EXPECT_EQ(text.find("TEST-ENVELOPE"), std::string::npos);
    }
    // The keyring answered the search, so the probe holds it usable; nothing was written.
    EXPECT_EQ(bridge.ok("keyring_is_available"), "true");
    EXPECT_EQ(items_with({{"service", std::string(kService)}}), before);
}

using NoSecretService = KeyringBridge;

TEST_F(NoSecretService, TheProbeIsFalseAndTheOthersRejectWithTheirTexts) {
    EXPECT_EQ(bridge.ok("keyring_is_available"), "false");
    const std::string failure = "Platform secure storage failure: ";
    const auto stored = bridge.error("keyring_store_seed", store("u", kEnvelope));
    EXPECT_TRUE(stored.starts_with("Keyring store failed: " + failure)) << stored;
    EXPECT_EQ(stored.find("TEST-ENVELOPE"), std::string::npos);
    const auto got = bridge.error("keyring_get_seed", user("u"));
    EXPECT_TRUE(got.starts_with("Keyring get failed: " + failure)) << got;
    const auto deleted = bridge.error("keyring_delete_seed", user("u"));
    EXPECT_TRUE(deleted.starts_with("Keyring delete failed: " + failure)) << deleted;
}

} // namespace
} // namespace tessalune
