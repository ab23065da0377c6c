/*
 * The tests drive the keyring commands by name through the bridge and check both the JSON answers
 * and what the commands did to an in-memory keyring. A test makes a shared fake, plants items or
 * failures in it, builds a command registry over it and then makes its calls. A command reaches
 * the fake through open_entry, whose handle carries the reads, writes and deletes back to the same
 * shared state. Afterwards the test reads copies of the items, opened names, threads and write
 * count. One mutex guards that state, because the last test reaches it from other threads.
 */
#include "commands/commands.hpp"
#include "keyring/keyring_store.hpp"
#include "support/bridge_harness.hpp"

#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessalune {
namespace {

using keyring::KeyringEntry;
using keyring::KeyringError;
using keyring::KeyringResult;
using testing::BridgeHarness;

// The text ENVELOPE-SECRET is a marker: the failure table stores this envelope and then searches
// each answer for it.
constexpr std::string_view kEnvelope = R"({"v":1,"ct":"ENVELOPE-SECRET"})";

// A test double of the system keyring: entries in memory, failures on demand, and a record of
// what the commands asked for. The Secret Service itself is exercised by the integration tests
// against a real keyring daemon; this double shows what the commands make of every answer a
// keyring can give, which a real daemon cannot be made to produce on demand.
class FakeKeyring : public keyring::KeyringStore, public std::enable_shared_from_this<FakeKeyring> {
public:
    // One value per step of a keyring access, so a test can let the open succeed and have the
    // read, write or delete after it fail.
    enum class Op { Open, Set, Get, Delete };

    // The thread and the name are recorded before the planned failure is looked up, so an open
    // that fails still shows in opened(). The fake must be owned by a shared_ptr, or
    // shared_from_this() throws.
    KeyringResult<std::unique_ptr<KeyringEntry>> open_entry(std::string_view service,
                                                            std::string_view account) override {
        std::unique_lock lock(m_mutex);
        // Waiting releases the mutex, so open_gate() and the reading methods can still take it
        // while a call is held here. Nothing has been recorded yet at this point, so a held call
        // leaves no trace.
        m_gate_changed.wait(lock, [this] { return m_gate_open; });
        m_threads.push_back(std::this_thread::get_id());
        m_opened.emplace_back(std::string(service) + "/" + std::string(account));
        if (auto error = failure(Op::Open)) {
            return std::unexpected(*error);
        }
        return std::make_unique<Entry>(shared_from_this(), std::string(account));
    }

    // A planned failure stays: later operations of that kind keep returning it, and a second call
    // for the same kind replaces it. Nothing clears it, so a test that wants a working keyring
    // again needs a new fake.
    void fail(Op op, KeyringError error) {
        std::lock_guard lock(m_mutex);
        m_failures[op] = std::move(error);
    }
    // Plants an item without going through an entry, so writes() does not count it.
    void put(const std::string& account, std::string secret) {
        std::lock_guard lock(m_mutex);
        m_items[account] = std::move(secret);
    }
    // Holds every open_entry until opened again.
    void close_gate() {
        std::lock_guard lock(m_mutex);
        m_gate_open = false;
    }
    // The lock is dropped before notifying, so a woken thread does not run straight into a mutex
    // that is still held.
    void open_gate() {
        {
            std::lock_guard lock(m_mutex);
            m_gate_open = true;
        }
        m_gate_changed.notify_all();
    }
    // Hands out a copy made under the lock, so the caller can walk it while other threads go on
    // opening entries.
    std::vector<std::string> opened() {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    std::map<std::string, std::string> items() {
        std::lock_guard lock(m_mutex);
        return m_items;
    }
    int writes() {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    std::vector<std::thread::id> threads() {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }

private:
    // The handle given to a command. It shares ownership of the fake, which therefore outlives it,
    // and as a nested class it may use the fake's private members. It keeps the account but not
    // the service, so items are told apart by account alone; the service can be checked through
    // opened().
    class Entry : public KeyringEntry {
    public:
        Entry(std::shared_ptr<FakeKeyring> keyring, std::string account)
            : m_keyring(std::move(keyring)), m_account(std::move(account)) {}

        KeyringResult<void> set_password(std::string_view secret) override {
            std::lock_guard lock(m_keyring->m_mutex);
            // The planned failure comes first, so a refused write changes neither the item nor the
            // count.
            if (auto error = m_keyring->failure(Op::Set)) {
                return std::unexpected(*error);
            }
            ++m_keyring->m_writes;
            m_keyring->m_items[m_account] = std::string(secret);
            return {};
        }
        KeyringResult<std::string> get_password() override {
            std::lock_guard lock(m_keyring->m_mutex);
            // A planned failure wins over a stored item, which is how a test gets no_entry for an
            // account that does hold a secret.
            if (auto error = m_keyring->failure(Op::Get)) {
                return std::unexpected(*error);
            }
            auto it = m_keyring->m_items.find(m_account);
            if (it == m_keyring->m_items.end()) {
                return std::unexpected(KeyringError::no_entry());
            }
            return it->second;
        }
        KeyringResult<void> delete_credential() override {
            std::lock_guard lock(m_keyring->m_mutex);
            if (auto error = m_keyring->failure(Op::Delete)) {
                return std::unexpected(*error);
            }
            // Counted before the erase, so deleting an absent account is a write too, although it
            // returns no_entry.
            ++m_keyring->m_writes;
            if (m_keyring->m_items.erase(m_account) == 0) {
                return std::unexpected(KeyringError::no_entry());
            }
            return {};
        }

    private:
        std::shared_ptr<FakeKeyring> m_keyring;
        std::string m_account;
    };

    // The caller must already hold m_mutex. Locking here would deadlock, since std::mutex is not
    // recursive and the callers take it first.
    std::optional<KeyringError> failure(Op op) const {
        auto it = m_failures.find(op);
        return it == m_failures.end() ? std::nullopt : std::optional(it->second);
    }

    // Guards the fields below it.
    std::mutex m_mutex;
    std::condition_variable m_gate_changed;
    // Starts open, so a test that does not use the gate is not held up.
    bool m_gate_open = true;
    std::map<Op, KeyringError> m_failures;
    std::map<std::string, std::string> m_items;
    std::vector<std::string> m_opened;
    std::vector<std::thread::id> m_threads;
    // Counts sets and deletes that got past their planned failure, including deletes that found
    // nothing.
    int m_writes = 0;
};

// The factory captures the shared pointer by value and returns that same fake whenever it is
// asked, so the commands and the test look at one set of items.
std::shared_ptr<const bridge::CommandRegistry> registry_over(std::shared_ptr<FakeKeyring> keyring) {
    commands::CommandServices services;
    services.keyring_store = [keyring] { return keyring; };
    return commands::make_registry(std::move(services));
}

Json user(std::string id) {
    return Json{{"userId", std::move(id)}};
}
// The envelope goes in as a JSON string, not as a nested object, so its own quotes are escaped on
// the way.
Json store_args(std::string id, std::string_view envelope) {
    return Json{{"userId", std::move(id)}, {"envelopeJson", envelope}};
}

TEST(KeyringCommands, StoreGetDeleteAndTheProbeNameTheirEntriesVerbatim) {
    auto keyring = std::make_shared<FakeKeyring>();
    BridgeHarness bridge(registry_over(keyring));

    // Nothing is stored yet: a missing seed is the value null, not an error.
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("Alice")), "null");
    EXPECT_EQ(bridge.ok("keyring_store_seed", store_args("Alice", "first")), "null");
    // The second store replaces the first, so "first" must be gone from the items compared below.
    EXPECT_EQ(bridge.ok("keyring_store_seed", store_args("Alice", kEnvelope)), "null");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("Alice")), bridge::encode_string(kEnvelope));
    // Ids that differ in case, carry the prefix's own colon or spaces, or are empty, are
    // accounts of their own, named without trimming or folding.
    for (const char* id : {"alice", "a:b", " spaced id ", ""}) {
        // The read comes before the store on purpose: "alice" must still be null although "Alice"
        // is stored, which would fail if ids were folded to one case.
        EXPECT_EQ(bridge.ok("keyring_get_seed", user(id)), "null") << id;
        EXPECT_EQ(bridge.ok("keyring_store_seed", store_args(id, id)), "null");
    }
    EXPECT_EQ(bridge.ok("keyring_is_available"), "true");
    // Comparing the whole map also shows that the probe left no entry of its own behind.
    EXPECT_EQ(keyring->items(),
              (std::map<std::string, std::string>{{"e2e-seed:Alice", std::string(kEnvelope)},
                                                  {"e2e-seed:alice", "alice"},
                                                  {"e2e-seed:a:b", "a:b"},
                                                  {"e2e-seed: spaced id ", " spaced id "},
                                                  {"e2e-seed:", ""}}));
    const auto opened = keyring->opened();
    // The probe was the latest call, so the name it opened is the last one recorded.
    EXPECT_EQ(opened.back(), "com.tessalune.app/sentinel-check");
    for (const auto& name : opened) {
        EXPECT_TRUE(name.starts_with("com.tessalune.app/")) << name;
    }

    // Six stores have been counted so far, two for "Alice" and four for the other ids. The two
    // deletes must bring the count to eight.
    const int writes = keyring->writes();
    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("Alice")), "null");
    // This delete finds nothing and the keyring says no_entry, yet the command still answers null,
    // so deleting twice does no harm.
    EXPECT_EQ(bridge.ok("keyring_delete_seed", user("Alice")), "null");
    EXPECT_EQ(bridge.ok("keyring_get_seed", user("Alice")), "null");
    EXPECT_EQ(keyring->items().count("e2e-seed:Alice"), 0u);
    EXPECT_EQ(keyring->writes(), writes + 2);
}

TEST(KeyringCommands, TheProbeNeverWritesAndDropsWhatItReads) {
    auto keyring = std::make_shared<FakeKeyring>();
    // The probe's own account holds a value here, so its read succeeds. The answer must still be a
    // bare true, without that value.
    keyring->put("sentinel-check", "something left by someone else");
    BridgeHarness bridge(registry_over(keyring));
    EXPECT_EQ(bridge.ok("keyring_is_available"), "true");
    EXPECT_EQ(keyring->writes(), 0);
    EXPECT_EQ(keyring->items().size(), 1u);
}

// One row of the failure table: the operation that fails, the error it gives, and what the page
// gets. A row may have ok set despite its error, because some commands turn certain errors into
// ordinary values.
struct FailureCase {
    std::string command;
    FakeKeyring::Op op;
    KeyringError error;
    bool ok;
    std::string answer; // JSON text of the value, or the rejection text
};

TEST(KeyringCommands, FailuresReachThePageAsTheirDescriptionsBehindTheCommandsPrefix) {
    using Op = FakeKeyring::Op;
    // A rejection is the prefix of the failed step followed by the error's description: "Keyring
    // store failed: " and then "Couldn't access platform secure storage: the collection is
    // locked". The error no_entry is no rejection: get and delete answer null, and the probe
    // answers true because the keyring did reply. Other errors make the probe answer false.
    const std::vector<FailureCase> cases = {
        {"keyring_store_seed", Op::Open, KeyringError::invalid("username", "it contains a NUL character"),
         false, "Keyring entry creation failed: Attribute username is invalid: it contains a NUL character"},
        {"keyring_store_seed", Op::Set, KeyringError::no_storage_access("the collection is locked"), false,
         "Keyring store failed: Couldn't access platform secure storage: the collection is locked"},
        {"keyring_store_seed", Op::Set, KeyringError::too_long("username", 255), false,
         "Keyring store failed: Attribute 'username' is longer than platform limit of 255 chars"},
        {"keyring_get_seed", Op::Open, KeyringError::platform_failure("no bus"), false,
         "Keyring entry creation failed: Platform secure storage failure: no bus"},
        {"keyring_get_seed", Op::Get, KeyringError::ambiguous(2, "[/a, /b]"), false,
         "Keyring get failed: Entry is matched by 2 credentials: [/a, /b]"},
        {"keyring_get_seed", Op::Get, KeyringError::bad_encoding(), false,
         "Keyring get failed: Data is not UTF-8 encoded"},
        {"keyring_get_seed", Op::Get, KeyringError::no_entry(), true, "null"},
        {"keyring_delete_seed", Op::Open, KeyringError::platform_failure("no bus"), false,
         "Keyring entry creation failed: Platform secure storage failure: no bus"},
        {"keyring_delete_seed", Op::Delete, KeyringError::platform_failure("denied"), false,
         "Keyring delete failed: Platform secure storage failure: denied"},
        {"keyring_delete_seed", Op::Delete, KeyringError::no_entry(), true, "null"},
        {"keyring_is_available", Op::Open, KeyringError::platform_failure("no bus"), true, "false"},
        {"keyring_is_available", Op::Get, KeyringError::no_storage_access("locked"), true, "false"},
        {"keyring_is_available", Op::Get, KeyringError::ambiguous(2, "[/a, /b]"), true, "false"},
        {"keyring_is_available", Op::Get, KeyringError::no_entry(), true, "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " -> " + c.error.description);
        // A new fake for each row, since a planned failure would otherwise carry over into the
        // next one.
        auto keyring = std::make_shared<FakeKeyring>();
        // With an item in place, a get or delete would succeed by itself, so the answer must come
        // from the planned failure.
        keyring->put("e2e-seed:u", std::string(kEnvelope));
        keyring->fail(c.op, c.error);
        BridgeHarness bridge(registry_over(keyring));
        const Json args = c.command == "keyring_store_seed"     ? store_args("u", kEnvelope)
                          : c.command == "keyring_is_available" ? Json::object()
                                                                : user("u");
        auto answer = bridge.call(c.command, args);
        EXPECT_EQ(answer.ok, c.ok);
        // A value is compared as raw JSON text. A rejection is itself a JSON string, so it is
        // parsed first to remove the quotes and escapes.
        EXPECT_EQ(c.ok ? answer.json : Json::parse(answer.json).get<std::string>(), c.answer);
        EXPECT_EQ(answer.json.find("ENVELOPE-SECRET"), std::string::npos);
    }
}

TEST(KeyringCommands, ArgumentErrorsComeBeforeAnyKeyringAccess) {
    auto keyring = std::make_shared<FakeKeyring>();
    BridgeHarness bridge(registry_over(keyring));
    EXPECT_EQ(
        bridge.error("keyring_store_seed", user("u")),
        "invalid args `envelopeJson` for command `keyring_store_seed`: command keyring_store_seed missing "
        "required key envelopeJson");
    EXPECT_EQ(
        bridge.error("keyring_get_seed", Json{{"userId", 7}}),
        "invalid args `userId` for command `keyring_get_seed`: invalid type: integer `7`, expected a string");
    // Even a failed open is recorded, so an empty list proves that neither call got as far as the
    // keyring.
    EXPECT_TRUE(keyring->opened().empty());
}

TEST(KeyringCommands, WithoutAKeyringTheRowsAreUnavailable) {
    // No registry over a fake is passed here. The probe is then rejected, which differs from the
    // false it answers when a keyring exists but fails.
    BridgeHarness bridge;
    EXPECT_EQ(bridge.error("keyring_is_available"), "keyring_is_available is not available in this build");
}

// The UI thread hands each call on and returns at once; the calls then run one at a time, off
// that thread, in the order they arrived, each answered with its own result.
TEST(KeyringCommands, CallsRunInArrivalOrderOffTheUiThreadWithoutBlockingIt) {
    auto keyring = std::make_shared<FakeKeyring>();
    testing::InlineUiExecutor ui;
    runtime::Runtime runtime{1, 1};
    bridge::Dispatcher dispatcher(registry_over(keyring), ui, runtime);

    constexpr int kCalls = 50;
    std::mutex mutex;
    std::vector<std::pair<int, bridge::Answer>> answers;
    std::promise<void> all_answered;
    // Closed before the first dispatch, so no call can get past open_entry while the loop is still
    // handing calls over.
    keyring->close_gate();
    for (int i = 0; i < kCalls; ++i) {
        // Even calls store "v<i>", odd ones read it back: a read that overtook its store, or
        // two calls that overlapped, would see another value.
        auto name = i % 2 == 0 ? "keyring_store_seed" : "keyring_get_seed";
        auto args = i % 2 == 0 ? store_args("u", "v" + std::to_string(i)) : user("u");
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and shared by the responders under the mutex. The size equals
        // kCalls just once, which matters because setting a promise twice throws.
        dispatcher.dispatch(bridge::Call{name, args, bridge::Responder([&, i](bridge::Answer answer) {
                                             std::lock_guard lock(mutex);
                                             answers.emplace_back(i, std::move(answer));
                                             if (answers.size() == kCalls) {
                                                 all_answered.set_value();
                                             }
                                         }),
                                         nullptr});
    }
    {
        // The inner scope releases the mutex before the gate opens. Held any longer, it would
        // block the responders and the wait below would time out.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(answers.empty()) << "the keyring is held up, yet a call was answered";
    }
    // Checked while the gate is still closed: the UI executor is through with its 50 tasks
    // although no call has been answered.
    EXPECT_EQ(ui.executed(), kCalls);
    keyring->open_gate();
    // The time limit turns a lost answer into a failed test instead of one that hangs.
    ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    std::lock_guard lock(mutex);
    for (int i = 0; i < kCalls; ++i) {
        // Answers were appended as they came in, so position i holding call i proves the order.
        EXPECT_EQ(answers[i].first, i);
        ASSERT_TRUE(answers[i].second.ok);
        // Call 4 stores "v4" and answers null; call 5 must then read "v4", the value of the call
        // just before it.
        EXPECT_EQ(answers[i].second.json,
                  i % 2 == 0 ? "null" : bridge::encode_string("v" + std::to_string(i - 1)));
    }
    // The calls were dispatched from the test's own thread, which stands for the UI thread here,
    // so no open may have run on it.
    for (auto thread : keyring->threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }
}

} // namespace
} // namespace tessalune
