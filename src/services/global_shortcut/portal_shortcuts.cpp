#include "services/global_shortcut/portal_shortcuts.hpp"

#include "runtime/main_thread.hpp"
#include "services/global_shortcut/global_shortcuts.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/portal_request.hpp"
#include "support/weak_user_data.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace tessalune::services::global_shortcut {

namespace {

constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr std::string_view kStoppedText = "global shortcuts stopped before the desktop answered";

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

// Whether the results' "shortcuts" list names id: a shortcut the portal left out is held by
// something else.
bool granted(GVariant* results, const std::string& id) {
    const GVariantPtr bound(g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")));
    if (!bound) {
        return false;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, bound.get());
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    bool found = false;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &name, &properties)) {
        found = found || id == name;
        g_variant_unref(properties);
    }
    return found;
}

} // namespace

// Everything here runs on the UI thread (the thread that owns the default main context; at the
// end of the program, the one that ends it), so it needs no lock: the context's ownership
// serialises it.
class PortalShortcuts::State : public std::enable_shared_from_this<State> {
public:
    using Weak = std::weak_ptr<State>;

    State(Pressed pressed, std::chrono::milliseconds answer_timeout)
        : m_pressed(std::move(pressed)), m_answer_timeout(answer_timeout) {}

    ~State() {
        for (auto& [serial, pending] : m_pending) {
            pending.request->cancel();
            g_source_destroy(pending.timer);
            g_source_unref(pending.timer);
        }
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Runs fn with the state on the UI thread, where the portal calls made in fn reply too. The
    // state stays alive until fn has run, so the closing step still runs after the backend has
    // been released.
    void run_on_ui(std::move_only_function<void(State&)> fn) {
        runtime::run_on_main([state = shared_from_this(), fn = std::move(fn)]() mutable { fn(*state); });
    }

    void bind(const Accelerator& accelerator, Done done) {
        if (m_closed) {
            done(std::unexpected(std::string(kStoppedText)));
            return;
        }
        const auto id = accelerator.canonical();
        if (m_bound.contains(id)) {
            done({});
            return;
        }
        auto& waiting = m_binding[id];
        waiting.push_back(std::move(done));
        if (waiting.size() > 1) {
            // A request for this shortcut is already out; its answer answers both.
            return;
        }
        if (m_session.empty()) {
            m_unsent.push_back(accelerator);
            open_session();
        } else {
            send_bind(accelerator);
        }
    }

    // The portal cannot take back one binding of a session (there is no call for it, and
    // binding the rest again in a new session would ask the user about every one of them),
    // so a shortcut the page lets go stays bound and GlobalShortcuts simply stops reporting
    // its presses. Registering it again is then answered at once.
    void unbind(const Accelerator&) {}

    void close() {
        if (m_closed) {
            return;
        }
        m_closed = true;
        for (auto& [serial, pending] : std::exchange(m_pending, {})) {
            pending.request->cancel();
            g_source_destroy(pending.timer);
            g_source_unref(pending.timer);
        }
        m_unsent.clear();
        for (auto& [id, dones] : std::exchange(m_binding, {})) {
            for (auto& done : dones) {
                done(std::unexpected(std::string(kStoppedText)));
            }
        }
        m_activated.reset();
        if (!m_session.empty() && m_bus) {
            // No callback: nothing waits for the reply. The flush holds the connection until
            // the message is out, should this backend hold its last reference.
            g_dbus_connection_call(m_bus.get(), portal::kPortalName, m_session.c_str(), kSessionInterface,
                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                   nullptr, nullptr);
            g_dbus_connection_flush(m_bus.get(), nullptr, nullptr, nullptr);
        }
        m_session.clear();
    }

private:
    struct Pending {
        std::shared_ptr<portal::Request> request;
        GSource* timer = nullptr;
        std::move_only_function<void()> on_timeout;
    };

    void open_session() {
        if (m_opening) {
            return;
        }
        m_opening = true;
        if (m_bus) {
            create_session();
            return;
        }
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, &State::on_bus, new_weak_user_data(shared_from_this()));
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        const auto self = take_weak_user_data<State>(data);
        GError* raw = nullptr;
        auto bus = adopt(g_bus_get_finish(result, &raw));
        const GErrorPtr error(raw);
        guard_callback("Reaching the session bus for global shortcuts", [&] {
            if (!self || self->m_closed) {
                return;
            }
            if (!bus) {
                self->fail_unsent(
                    std::string(kUnavailableText),
                    fmt::format("there is no session bus: {}", error ? error->message : "unknown"));
                return;
            }
            self->m_bus = std::move(bus);
            self->m_activated = DBusSubscription(
                self->m_bus.get(),
                g_dbus_connection_signal_subscribe(self->m_bus.get(), portal::kPortalName,
                                                   kShortcutsInterface, "Activated", portal::kPortalPath,
                                                   nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &State::on_activated,
                                                   new_weak_user_data(self), free_weak_user_data<State>));
            self->create_session();
        });
    }

    void create_session() {
        const auto token = portal::unique_token("shortcuts_session");
        const auto session_token = portal::unique_token("shortcuts");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(session_token.c_str()));
        start_request(
            "CreateSession", g_variant_new("(a{sv})", &options), token,
            [this](portal::Answer answer) { on_session(std::move(answer)); },
            [this] { fail_unsent("the desktop portal did not answer", "CreateSession got no answer"); });
    }

    void on_session(portal::Answer answer) {
        m_opening = false;
        if (!answer) {
            // No portal on the bus, or one without GlobalShortcuts: this desktop has none.
            fail_unsent(answer.error().portal_missing
                            ? std::string(kUnavailableText)
                            : fmt::format("the desktop portal refused a shortcut session: {}",
                                          answer.error().message),
                        answer.error().message);
            return;
        }
        const GVariantPtr handle(g_variant_lookup_value(answer->results.get(), "session_handle", nullptr));
        const bool is_path = handle && (g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_STRING) ||
                                        g_variant_is_of_type(handle.get(), G_VARIANT_TYPE_OBJECT_PATH));
        if (answer->code != 0 || !is_path) {
            fail_unsent("the desktop portal did not open a shortcut session",
                        fmt::format("CreateSession answered {}", answer->code));
            return;
        }
        m_session = g_variant_get_string(handle.get(), nullptr);
        for (const auto& accelerator : std::exchange(m_unsent, {})) {
            send_bind(accelerator);
        }
    }

    // Binds this one shortcut in the session; what the session bound before stays as it is.
    void send_bind(const Accelerator& accelerator) {
        const auto id = accelerator.canonical();
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(id.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(preferred_trigger(accelerator).c_str()));
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &properties);
        const auto token = portal::unique_token("shortcuts_bind");
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        start_request(
            "BindShortcuts", g_variant_new("(oa(sa{sv})sa{sv})", m_session.c_str(), &list, "", &options),
            token, [this, accelerator](portal::Answer answer) { on_bound(accelerator, std::move(answer)); },
            [this, id] {
                finish_binding(id, std::unexpected(std::string("the desktop portal did not answer")));
            });
    }

    void on_bound(const Accelerator& accelerator, portal::Answer answer) {
        const auto id = accelerator.canonical();
        if (!answer) {
            finish_binding(id, std::unexpected(fmt::format("the desktop portal refused the shortcut {}: {}",
                                                           id, answer.error().message)));
        } else if (answer->code == 1) {
            finish_binding(id, std::unexpected(fmt::format("the shortcut {} was declined", id)));
        } else if (answer->code != 0) {
            finish_binding(id,
                           std::unexpected(fmt::format("the desktop could not bind the shortcut {}", id)));
        } else if (!granted(answer->results.get(), id)) {
            finish_binding(id, std::unexpected(taken_text(accelerator)));
        } else {
            m_bound.insert(id);
            finish_binding(id, {});
        }
    }

    // Calls the portal; on_answer or on_timeout runs later on the UI thread, exactly one of
    // them, and neither once the backend has closed. They may use this: both are dropped
    // before the state goes.
    void start_request(const char* method, GVariant* parameters, const std::string& token,
                       std::move_only_function<void(portal::Answer)> on_answer,
                       std::move_only_function<void()> on_timeout) {
        const auto serial = ++m_serial;
        auto request =
            portal::Request::start(m_bus.get(), kShortcutsInterface, method, parameters, token,
                                   [weak = weak_from_this(), serial,
                                    on_answer = std::move(on_answer)](portal::Answer answer) mutable {
                                       const auto self = weak.lock();
                                       if (!self || !self->forget(serial)) {
                                           return;
                                       }
                                       on_answer(std::move(answer));
                                   });
        GSource* timer = g_timeout_source_new(static_cast<guint>(m_answer_timeout.count()));
        struct Expiry {
            Weak state;
            unsigned serial;
        };
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                const auto* expiry = static_cast<Expiry*>(data);
                guard_callback("A global shortcut portal request's deadline", [&] {
                    if (const auto self = expiry->state.lock()) {
                        self->expire(expiry->serial);
                    }
                });
                return G_SOURCE_REMOVE;
            },
            new Expiry{weak_from_this(), serial}, [](gpointer data) { delete static_cast<Expiry*>(data); });
        g_source_attach(timer, g_main_context_default());
        if (request->pending()) {
            m_pending.emplace(serial, Pending{std::move(request), timer, std::move(on_timeout)});
        } else {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }

    // Drops the bookkeeping of an answered request; false when it is no longer awaited.
    bool forget(unsigned serial) {
        const auto it = m_pending.find(serial);
        if (it == m_pending.end()) {
            return false;
        }
        g_source_destroy(it->second.timer);
        g_source_unref(it->second.timer);
        m_pending.erase(it);
        return true;
    }

    void expire(unsigned serial) {
        const auto it = m_pending.find(serial);
        if (it == m_pending.end()) {
            return;
        }
        auto pending = std::move(it->second);
        m_pending.erase(it);
        pending.request->cancel();
        g_source_unref(pending.timer);
        pending.on_timeout();
    }

    void finish_binding(const std::string& id, const std::expected<void, std::string>& outcome) {
        const auto it = m_binding.find(id);
        if (it == m_binding.end()) {
            return;
        }
        auto dones = std::move(it->second);
        m_binding.erase(it);
        for (auto& done : dones) {
            done(outcome);
        }
    }

    // The session could not be opened: every shortcut waiting for it fails, and the next
    // registration tries again.
    void fail_unsent(const std::string& text, const std::string& why) {
        m_opening = false;
        log_problem(why);
        for (const auto& accelerator : std::exchange(m_unsent, {})) {
            finish_binding(accelerator.canonical(), std::unexpected(text));
        }
    }

    static void log_problem(const std::string& why);

    static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data) {
        guard_callback("A global shortcut's activation", [&] {
            const auto self = peek_weak_user_data<State>(data);
            if (!self || self->m_closed || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
                return;
            }
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
            if (self->m_session == session) {
                self->m_pressed(id);
            }
        });
    }

    Pressed m_pressed;
    std::chrono::milliseconds m_answer_timeout;
    GObjectPtr<GDBusConnection> m_bus;
    DBusSubscription m_activated;
    std::string m_session;
    bool m_opening = false;
    bool m_closed = false;
    // Shortcuts bound in the session, those waiting for an answer with everyone who asked, and
    // those waiting for the session to open.
    std::set<std::string> m_bound;
    std::map<std::string, std::vector<Done>> m_binding;
    std::vector<Accelerator> m_unsent;
    unsigned m_serial = 0;
    std::map<unsigned, Pending> m_pending;
};

void PortalShortcuts::State::log_problem(const std::string& why) {
    logging::warn(logging::Target::Desktop, "Global shortcuts through the desktop portal: " + why);
}

PortalShortcuts::PortalShortcuts(Pressed pressed, std::chrono::milliseconds answer_timeout)
    : m_state(std::make_shared<State>(std::move(pressed), answer_timeout)) {}

PortalShortcuts::~PortalShortcuts() {
    m_state->run_on_ui([](State& state) { state.close(); });
}

void PortalShortcuts::bind(const Accelerator& accelerator, Done done) {
    m_state->run_on_ui([accelerator, done = std::move(done)](State& state) mutable {
        state.bind(accelerator, std::move(done));
    });
}

void PortalShortcuts::unbind(const Accelerator& accelerator) {
    m_state->run_on_ui([accelerator](State& state) { state.unbind(accelerator); });
}

} // namespace tessalune::services::global_shortcut
