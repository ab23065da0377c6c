#include "services/global_shortcut/portal_shortcuts.hpp"

#include "support/gobject_ptr.hpp"

#include <X11/Xlib.h>
#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <future>
#include <gio/gio.h>
#include <map>
#include <mutex>
#include <optional>
#include <spdlog/spdlog.h>
#include <thread>
#include <vector>

namespace tessalune::services::global_shortcut {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr gint kCallTimeoutMs = 25'000;

// A portal request's answer: the response code (0 granted, 1 cancelled, 2 failed) and results.
struct Answer {
    guint32 response = 2;
    GVariantPtr results;
};

// The trigger the portal understands: "CTRL+SHIFT+k", with the key's X keysym name.
std::string preferred_trigger(const Accelerator& accelerator) {
    std::string trigger;
    for (const auto& [bit, name] : {std::pair{kControl, "CTRL"}, std::pair{kShift, "SHIFT"},
                                    std::pair{kAlt, "ALT"}, std::pair{kSuper, "LOGO"}}) {
        if ((accelerator.modifiers & bit) != 0) {
            trigger += name;
            trigger += '+';
        }
    }
    const char* key = XKeysymToString(accelerator.keysym);
    return trigger + (key != nullptr ? key : accelerator.key);
}

} // namespace

class PortalShortcuts::State {
public:
    State(GDBusConnection* bus, Pressed pressed, std::chrono::milliseconds answer_timeout)
        : m_bus(bus), m_pressed(std::move(pressed)), m_answer_timeout(answer_timeout),
          m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)) {
        // The sender part of request paths: the unique name without ':' and with '.' as '_'.
        std::string sender = g_dbus_connection_get_unique_name(m_bus);
        sender.erase(0, 1);
        std::ranges::replace(sender, '.', '_');
        m_sender = std::move(sender);
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            // Subscribed on the loop's own thread, so the signals are delivered there.
            m_response_id = g_dbus_connection_signal_subscribe(
                m_bus, kPortalName, kRequestInterface, "Response", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                &State::on_response, this, nullptr);
            m_activated_id = g_dbus_connection_signal_subscribe(
                m_bus, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, &State::on_activated, this, nullptr);
            m_subscribed.set_value();
            g_main_loop_run(m_loop);
            g_dbus_connection_signal_unsubscribe(m_bus, m_response_id);
            g_dbus_connection_signal_unsubscribe(m_bus, m_activated_id);
            // Anything the loop still had queued for this context is dropped with it.
            while (g_main_context_iteration(m_context, FALSE)) {
            }
            g_main_context_pop_thread_default(m_context);
        });
        m_subscribed.get_future().wait();
    }

    ~State() {
        {
            std::lock_guard lock(m_mutex);
            close_session();
        }
        g_main_loop_quit(m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    std::expected<void, std::string> bind(const Accelerator& accelerator) {
        std::lock_guard lock(m_mutex);
        if (std::ranges::find(m_bound, accelerator) != m_bound.end()) {
            return {};
        }
        auto wanted = m_bound;
        wanted.push_back(accelerator);
        if (auto rebound = rebind(wanted, accelerator); !rebound) {
            // Put back what was bound before, so a refused shortcut costs the others nothing.
            if (m_bound.empty()) {
                close_session();
            } else {
                static_cast<void>(rebind(m_bound, accelerator));
            }
            return std::unexpected(rebound.error());
        }
        m_bound = std::move(wanted);
        return {};
    }

    void unbind(const Accelerator& accelerator) {
        std::lock_guard lock(m_mutex);
        const auto it = std::ranges::find(m_bound, accelerator);
        if (it == m_bound.end()) {
            return;
        }
        m_bound.erase(it);
        if (m_bound.empty()) {
            close_session();
        } else if (auto rebound = rebind(m_bound, accelerator); !rebound) {
            spdlog::warn("Global shortcuts could not be bound again: {}", rebound.error());
        }
    }

private:
    // Binds exactly these shortcuts in a fresh session; changed is the one being added or
    // removed, which a refusal names.
    std::expected<void, std::string> rebind(const std::vector<Accelerator>& shortcuts,
                                            const Accelerator& changed) {
        close_session();
        auto session = create_session();
        if (!session) {
            return std::unexpected(session.error());
        }
        set_session(*session);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& accelerator : shortcuts) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string(accelerator.canonical().c_str()));
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                  g_variant_new_string(preferred_trigger(accelerator).c_str()));
            g_variant_builder_add(&list, "(sa{sv})", accelerator.canonical().c_str(), &properties);
        }
        const auto token = next_token("bind");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        auto answer = request(token, "BindShortcuts",
                              g_variant_new("(oa(sa{sv})sa{sv})", session->c_str(), &list, "", &options));
        if (!answer) {
            return std::unexpected(answer.error());
        }
        if (answer->response == 1) {
            return std::unexpected(fmt::format("the shortcut {} was declined", changed.canonical()));
        }
        if (answer->response != 0) {
            return std::unexpected(
                fmt::format("the desktop could not bind the shortcut {}", changed.canonical()));
        }
        // The portal answers with the shortcuts it bound; one it left out is held elsewhere.
        std::vector<std::string> granted;
        if (GVariantPtr bound{
                g_variant_lookup_value(answer->results.get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))}) {
            GVariantIter iter;
            g_variant_iter_init(&iter, bound.get());
            const gchar* id = nullptr;
            GVariant* properties = nullptr;
            while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
                granted.emplace_back(id);
                g_variant_unref(properties);
            }
        }
        for (const auto& accelerator : shortcuts) {
            if (std::ranges::find(granted, accelerator.canonical()) == granted.end()) {
                return std::unexpected(taken_text(accelerator));
            }
        }
        return {};
    }

    std::expected<std::string, std::string> create_session() {
        const auto token = next_token("session");
        const auto session_token = next_token("shortcuts");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        auto answer = request(token, "CreateSession", g_variant_new("(a{sv})", &options));
        if (!answer) {
            return std::unexpected(answer.error());
        }
        const gchar* handle = nullptr;
        if (answer->response != 0 ||
            !g_variant_lookup(answer->results.get(), "session_handle", "&s", &handle)) {
            return std::unexpected(std::string("the desktop portal did not open a shortcut session"));
        }
        return std::string(handle);
    }

    void close_session() {
        std::string session;
        {
            std::lock_guard lock(m_session_mutex);
            session = std::exchange(m_session, {});
        }
        if (session.empty()) {
            return;
        }
        GVariantPtr closed(g_dbus_connection_call_sync(m_bus, kPortalName, session.c_str(), kSessionInterface,
                                                       "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                       kCallTimeoutMs, nullptr, nullptr));
    }

    void set_session(std::string session) {
        std::lock_guard lock(m_session_mutex);
        m_session = std::move(session);
    }

    std::string next_token(std::string_view kind) { return fmt::format("tessalune_{}{}", kind, ++m_counter); }

    // Calls a portal method that answers through a Request object, and waits for the answer.
    std::expected<Answer, std::string> request(const std::string& token, const char* method,
                                               GVariant* parameters) {
        const auto path = fmt::format("{}/request/{}/{}", kPortalPath, m_sender, token);
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        {
            // Registered before the call: the answer may arrive before the call returns.
            std::lock_guard lock(m_pending_mutex);
            m_pending[path] = answer;
        }
        GError* raw = nullptr;
        GVariantPtr handle(g_dbus_connection_call_sync(
            m_bus, kPortalName, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
        const GErrorPtr error(raw);
        const auto forget = [&] {
            std::lock_guard lock(m_pending_mutex);
            m_pending.erase(path);
        };
        if (!handle) {
            forget();
            return std::unexpected(fmt::format("the desktop portal refused {}: {}", method, error->message));
        }
        if (future.wait_for(m_answer_timeout) != std::future_status::ready) {
            forget();
            return std::unexpected(fmt::format("the desktop portal did not answer {}", method));
        }
        return future.get();
    }

    static void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                            GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            return;
        }
        std::shared_ptr<std::promise<Answer>> waiting;
        {
            std::lock_guard lock(self->m_pending_mutex);
            const auto it = self->m_pending.find(path);
            if (it == self->m_pending.end()) {
                return;
            }
            waiting = std::move(it->second);
            self->m_pending.erase(it);
        }
        Answer answer;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
        answer.results.reset(results);
        waiting->set_value(std::move(answer));
    }

    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        auto* self = static_cast<State*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        {
            std::lock_guard lock(self->m_session_mutex);
            if (self->m_session != session) {
                return;
            }
        }
        // A C callback: nothing may escape into GLib.
        try {
            self->m_pressed(id);
        } catch (const std::exception& error) {
            spdlog::warn("Global shortcut handler failed: {}", error.what());
        }
    }

    GDBusConnection* m_bus;
    Pressed m_pressed;
    std::chrono::milliseconds m_answer_timeout;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::string m_sender;
    std::thread m_thread;
    std::promise<void> m_subscribed;
    guint m_response_id = 0;
    guint m_activated_id = 0;
    std::atomic<unsigned> m_counter{0};
    // Serialises changes to the bound set.
    std::mutex m_mutex;
    std::vector<Accelerator> m_bound;
    std::mutex m_session_mutex;
    std::string m_session;
    std::mutex m_pending_mutex;
    std::map<std::string, std::shared_ptr<std::promise<Answer>>> m_pending;
};

std::expected<std::unique_ptr<PortalShortcuts>, std::string>
PortalShortcuts::open(Pressed pressed, std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(std::exchange(raw, nullptr));
    if (!address) {
        return std::unexpected(fmt::format("there is no session bus: {}", error->message));
    }
    // A connection of our own: its signals go to this backend's thread and nowhere else.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    error.reset(std::exchange(raw, nullptr));
    if (bus == nullptr) {
        return std::unexpected(fmt::format("there is no session bus: {}", error->message));
    }
    GVariantPtr version(g_dbus_connection_call_sync(
        bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &raw));
    error.reset(std::exchange(raw, nullptr));
    if (!version) {
        g_object_unref(bus);
        return std::unexpected(
            fmt::format("the desktop portal has no GlobalShortcuts interface: {}", error->message));
    }
    return std::unique_ptr<PortalShortcuts>(
        new PortalShortcuts(std::make_shared<State>(bus, std::move(pressed), timeout)));
}

PortalShortcuts::PortalShortcuts(std::shared_ptr<State> state) : m_state(std::move(state)) {}

PortalShortcuts::~PortalShortcuts() = default;

std::expected<void, std::string> PortalShortcuts::bind(const Accelerator& accelerator) {
    return m_state->bind(accelerator);
}

void PortalShortcuts::unbind(const Accelerator& accelerator) {
    m_state->unbind(accelerator);
}

} // namespace tessalune::services::global_shortcut
