// Argument decoding and dispatch over the program's command table. An input is a command name,
// a line feed and a payload: JSON text, or anything else, which arrives as a bytes payload as
// the channel delivers an octet stream. Every call must be answered exactly once, with JSON
// text, and an argument error must name the command.

#include "bridge/app_handle.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/commands.hpp"
#include "fuzz_check.hpp"
#include "keyring/keyring_store.hpp"

#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

using namespace tessalune;
using fuzzing::check;

namespace {

// The desktop in memory: UI work runs at once on the calling thread, events and notifications
// are serialised as the shell would and dropped, and the main tray icon keeps its last tooltip.
class MemoryTray : public bridge::TrayController {
public:
    void set_tooltip(std::string_view text) override { tooltip = text; }
    std::string tooltip;
};

class MemoryApp : public bridge::AppHandle, private bridge::WindowView {
public:
    void emit(std::string_view, const Json& payload) override {
        (void)payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    void run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) override { fn(*this); }
    void notify(const bridge::Notification&) override {}
    void withdraw_notification(std::string_view) override {}
    void exit(int) override {}
    void restart() override {}

private:
    std::optional<bool> main_window_focused() override { return false; }
    void show_main_window() override {}
    void hide_main_window() override {}
    void focus_main_window() override {}
    bridge::TrayController* tray(std::string_view) override { return &m_tray; }
    void set_unread_count(std::uint32_t) override {}

    MemoryTray m_tray;
};

// The system keyring in memory, bounded so that a long run does not grow without end.
class MemoryKeyring : public keyring::KeyringStore {
public:
    class Entry : public keyring::KeyringEntry {
    public:
        Entry(MemoryKeyring& store, std::string key) : m_store(store), m_key(std::move(key)) {}
        keyring::KeyringResult<void> set_password(std::string_view secret) override {
            std::lock_guard lock(m_store.m_mutex);
            if (m_store.m_items.size() > 64) {
                m_store.m_items.clear();
            }
            m_store.m_items[m_key] = secret;
            return {};
        }
        keyring::KeyringResult<std::string> get_password() override {
            std::lock_guard lock(m_store.m_mutex);
            const auto it = m_store.m_items.find(m_key);
            if (it == m_store.m_items.end()) {
                return std::unexpected(keyring::KeyringError::no_entry());
            }
            return it->second;
        }
        keyring::KeyringResult<void> delete_credential() override {
            std::lock_guard lock(m_store.m_mutex);
            if (m_store.m_items.erase(m_key) == 0) {
                return std::unexpected(keyring::KeyringError::no_entry());
            }
            return {};
        }

    private:
        MemoryKeyring& m_store;
        std::string m_key;
    };

    keyring::KeyringResult<std::unique_ptr<keyring::KeyringEntry>>
    open_entry(std::string_view service, std::string_view account) override {
        std::string key(service);
        key += '\0';
        key += account;
        return std::make_unique<Entry>(*this, std::move(key));
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::string> m_items;
};

class InlineUi : public bridge::UiExecutor {
public:
    void execute(std::move_only_function<void()> fn) override { fn(); }
};

// Rows whose bodies reach the network, the file system or a listening socket get a body that
// reads every declared argument through its accessor and answers with them, so decoding is
// exercised in full without side effects outside the process.
Json read_back(const bridge::CommandSpec& spec, const bridge::Args& args) {
    Json echoed = Json::object();
    for (const auto& arg : spec.args) {
        const std::string key(arg.key);
        switch (arg.type) {
        case bridge::ArgType::Text:
            echoed[key] = arg.presence == bridge::Presence::Required
                              ? Json(args.text(key))
                              : Json(args.optional_text(key).value_or(""));
            break;
        case bridge::ArgType::Boolean:
            echoed[key] = arg.presence == bridge::Presence::Required
                              ? args.boolean(key)
                              : args.optional_boolean(key).value_or(false);
            break;
        case bridge::ArgType::U16:
        case bridge::ArgType::U32:
        case bridge::ArgType::U64:
            echoed[key] = arg.presence == bridge::Presence::Required ? args.number(key)
                                                                     : args.optional_number(key).value_or(0);
            break;
        case bridge::ArgType::I32:
            echoed[key] = arg.presence == bridge::Presence::Required ? args.integer(key)
                                                                     : args.optional_integer(key).value_or(0);
            break;
        case bridge::ArgType::TextList:
            echoed[key] = args.text_list(key);
            break;
        case bridge::ArgType::FileFilters:
            for (const auto& filter : args.file_filters(key)) {
                echoed[key].push_back(Json{{"name", filter.name}, {"extensions", filter.extensions}});
            }
            break;
        }
    }
    return echoed;
}

std::shared_ptr<const bridge::CommandRegistry> fuzz_registry() {
    auto registry = std::make_shared<bridge::CommandRegistry>();
    commands::bind_endpoint_commands(*registry);
    commands::bind_secure_enclave_commands(*registry);
    commands::bind_integrity_commands(*registry);
    commands::bind_tray_commands(*registry, nullptr);
    auto keyring = std::make_shared<MemoryKeyring>();
    commands::bind_keyring_commands(*registry, [keyring] { return keyring; });
    for (const auto name : registry->unbound()) {
        const auto& spec = *bridge::find_command(name);
        if (spec.kind == bridge::CommandKind::Sync) {
            registry->bind_sync(name, [&spec](bridge::Args& args, const bridge::CallContext&) {
                return bridge::reply_json(read_back(spec, args));
            });
        } else {
            registry->bind_async(
                name, [&spec](bridge::Args args, bridge::CallContext) -> asio::awaitable<bridge::Reply> {
                    co_return bridge::reply_json(read_back(spec, args));
                });
        }
    }
    return registry;
}

// No table row takes a signed integer, a text list or file filters, but the platform services'
// routes do, through the same decoder: a row of every type, each once required and once
// optional, covers them.
constexpr std::array kEveryType{
    bridge::ArgSpec{"text", bridge::ArgType::Text, bridge::Presence::Required},
    bridge::ArgSpec{"flag", bridge::ArgType::Boolean, bridge::Presence::Optional},
    bridge::ArgSpec{"u16", bridge::ArgType::U16, bridge::Presence::Optional},
    bridge::ArgSpec{"u32", bridge::ArgType::U32, bridge::Presence::Required},
    bridge::ArgSpec{"u64", bridge::ArgType::U64, bridge::Presence::Optional},
    bridge::ArgSpec{"i32", bridge::ArgType::I32, bridge::Presence::Optional},
    bridge::ArgSpec{"i32Required", bridge::ArgType::I32, bridge::Presence::Required},
    bridge::ArgSpec{"list", bridge::ArgType::TextList, bridge::Presence::Optional},
    bridge::ArgSpec{"filters", bridge::ArgType::FileFilters, bridge::Presence::Optional},
    bridge::ArgSpec{"maybeText", bridge::ArgType::Text, bridge::Presence::Optional},
    bridge::ArgSpec{"maybeU32", bridge::ArgType::U32, bridge::Presence::Optional},
};
constexpr bridge::CommandSpec kEveryTypeSpec{"every_type", bridge::CommandKind::Sync, kEveryType};

void decode_every_type(const bridge::Payload& payload) {
    const auto args = bridge::decode_args(kEveryTypeSpec, payload);
    if (!args) {
        check(args.error().starts_with("invalid args `") &&
                  args.error().find("` for command `every_type`: ") != std::string::npos,
              "a decoding error has its form");
        return;
    }
    const auto values = read_back(kEveryTypeSpec, *args);
    check(values["u16"].get<std::uint64_t>() <= 0xffff, "a U16 fits 16 bits");
    check(values["u32"].get<std::uint64_t>() <= 0xffffffff, "a U32 fits 32 bits");
    for (const auto* key : {"i32", "i32Required"}) {
        const auto value = values[key].get<std::int64_t>();
        check(value >= INT32_MIN && value <= INT32_MAX, "an I32 fits 32 bits");
    }
}

struct Harness {
    runtime::Runtime runtime{1, 1};
    InlineUi ui;
    std::shared_ptr<bridge::AppHandle> app = std::make_shared<MemoryApp>();
    bridge::Dispatcher dispatcher{fuzz_registry(), ui, runtime};
};

// Collects the answers of one call; more than one is a fault.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<bridge::Answer> answers;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const auto input = fuzzing::as_text(data, size);
    const auto newline = input.find('\n');
    std::string name(input.substr(0, newline));
    const auto body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

    bridge::Payload payload;
    auto json = Json::parse(body, nullptr, false);
    if (json.is_discarded()) {
        payload = bridge::RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())};
    } else {
        payload = std::move(json);
    }

    decode_every_type(payload);

    auto answers = std::make_shared<Answers>();
    bridge::Responder responder([answers](bridge::Answer answer) {
        {
            std::lock_guard lock(answers->mutex);
            answers->answers.push_back(std::move(answer));
        }
        answers->arrived.notify_all();
    });
    const auto* spec = bridge::find_command(name);
    harness.dispatcher.dispatch(bridge::Call{name, std::move(payload), std::move(responder), harness.app});

    std::unique_lock lock(answers->mutex);
    // Far beyond any answer of an in-memory body: a call still unanswered is lost.
    check(answers->arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !answers->answers.empty(); }),
          "every call is answered");
    const auto answer = answers->answers.front();
    lock.unlock();

    const auto parsed = Json::parse(answer.json, nullptr, false);
    check(!parsed.is_discarded(), "an answer is JSON text");
    if (spec == nullptr) {
        // Compared encoded: a name that is not UTF-8 comes back with replacement characters.
        check(!answer.ok && answer.json == bridge::encode_string(bridge::not_found_text(name)),
              "an unknown name is not found");
    } else if (!answer.ok && parsed.is_string()) {
        const auto text = parsed.get<std::string>();
        if (text.starts_with("invalid args `")) {
            check(text.find(fmt::format("` for command `{}`: ", spec->name)) != std::string::npos,
                  "an argument error names its command");
        }
    }
    // A late second answer would arrive after this wait; the responder's one-shot guarantee is
    // what keeps it from existing, and the next inputs would see it as a broken count here.
    lock.lock();
    check(answers->answers.size() == 1, "exactly one answer");
    return 0;
}
