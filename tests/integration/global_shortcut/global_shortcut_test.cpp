/*
 * Checks global shortcuts from parsing their text to delivering their presses. The accelerator
 * tests need no desktop, the X11 tests send real keys with xdotool, and the portal tests put
 * PortalPeer on the session bus and run a UiLoop. Registrations report through Answer and presses
 * collect in Presses, so the test thread waits on conditions with a deadline instead of sleeping.
 * Locals are declared so that the shortcuts end before the Presses, loop and peer they use.
 */
#include "services/global_shortcut/accelerator.hpp"
#include "services/global_shortcut/global_shortcuts.hpp"
#include "support/bus_peer.hpp"
#include "support/conditions.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <expected>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tessalune::services::global_shortcut;
using tessalune::testing::DBusTestPeer;
using tessalune::testing::interface_xml;
using tessalune::testing::ScopedEnv;

// The handler's calls, in order, with a way to wait for one.
class Presses {
public:
    // The returned function keeps a pointer to this object, so a Presses has to outlive the
    // GlobalShortcuts it is given to. The tests declare it first for that reason.
    GlobalShortcuts::Handler handler() {
        return [this](const std::string& shortcut) {
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(shortcut);
            }
            m_changed.notify_all();
        };
    }

    // Waits, with a deadline, until the shortcut has been seen n times.
    bool wait_for(const std::string& shortcut, std::size_t n = 1) {
        std::unique_lock lock(m_mutex);
        // n counts from the start of the test, not from this call: after one earlier press,
        // waiting for the next takes n = 2. A press that came before the wait satisfies it at
        // once, so none is missed. False means the deadline passed.
        return m_changed.wait_for(lock, 10s, [&] { return count_locked(shortcut) >= n; });
    }

    std::size_t count(const std::string& shortcut) {
        std::lock_guard lock(m_mutex);
        return count_locked(shortcut);
    }

    std::vector<std::string> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    // The caller already holds m_mutex. Locking it here again would deadlock, as std::mutex is not
    // recursive.
    std::size_t count_locked(const std::string& shortcut) const {
        return static_cast<std::size_t>(std::ranges::count(m_seen, shortcut));
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_seen;
};

// The text goes through a shell unquoted, so spaces separate key chords, which are sent in order.
// ASSERT_EQ returns from this helper alone: after a failure the calling test is marked failed but
// runs on.
void xdotool(const std::string& keys) {
    ASSERT_EQ(std::system(("xdotool key " + keys).c_str()), 0) << keys;
}

using Outcome = std::expected<void, std::string>;

// One registration's answer, which may come on another thread, later.
class Answer {
public:
    // The callback holds its own share of the state, so an answer that comes after this Answer is
    // gone, say once wait has given up, still writes to live memory.
    GlobalShortcuts::Done done() {
        return [state = m_state](Outcome outcome) {
            {
                std::lock_guard lock(state->mutex);
                state->outcome = std::move(outcome);
            }
            state->changed.notify_all();
        };
    }
    // An empty optional means no answer within the deadline; an answer that reports failure is a
    // filled optional holding an error. Callers have to keep the two apart.
    std::optional<Outcome> wait() {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->outcome.has_value(); });
        return m_state->outcome;
    }
    bool answered() {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome.has_value();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Outcome> outcome;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Turns the asynchronous registration into a blocking call. A missing answer becomes the error "no
// answer", so a test that expects success fails with a reason instead of hanging.
Outcome register_now(GlobalShortcuts& shortcuts, std::string_view shortcut) {
    Answer answer;
    shortcuts.register_shortcut(shortcut, answer.done());
    return answer.wait().value_or(std::unexpected(std::string("no answer")));
}

// The UI thread of the portal tests: a main loop on the default context, run by a thread of its
// own while the test waits on answers. Work still queued when it ends runs before the thread
// goes (a backend's closing step, say). One at a time: each test's loop ends before the next.
class UiLoop {
public:
    UiLoop() : m_loop(g_main_loop_new(nullptr, FALSE)) {
        // Started in the body, once m_loop is set, because the thread uses it straight away. A
        // null context stands for the default one throughout this class.
        m_thread = std::thread([this] {
            g_main_loop_run(m_loop);
            // FALSE keeps each pass from blocking: it dispatches what is ready, and the first pass
            // that finds nothing ends the drain.
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
        });
    }
    ~UiLoop() {
        // Queued, never run here: the thread may not have started its loop yet, and a quit
        // before the loop runs would be lost.
        g_idle_add(
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        // The thread uses m_loop until it ends, so the join comes before the unref. Destroying a
        // std::thread that is still joinable would also terminate the program.
        m_thread.join();
        g_main_loop_unref(m_loop);
    }
    // The thread's function holds a pointer to this object, so it must stay where it was built;
    // declaring these also leaves the class without implicit moves.
    UiLoop(const UiLoop&) = delete;
    UiLoop& operator=(const UiLoop&) = delete;

private:
    GMainLoop* m_loop;
    std::thread m_thread;
};

// Canonical text puts the modifiers in a fixed order whatever order was typed, so "Shift+Ctrl+k"
// becomes "Control+Shift+K". The letter's keysym is the lower-case one even with Shift, which
// counts as a modifier. In "Control++" the first plus separates and the second is the key.
TEST(AcceleratorTest, ParsesEverySpellingToOneCanonicalShortcut) {
    struct Case {
        const char* text;
        const char* canonical;
        std::uint32_t keysym;
    };
    for (const auto& [text, canonical, keysym] : std::vector<Case>{
             {"CommandOrControl+Shift+K", "Control+Shift+K", XK_k},
             {"cmdorctrl+shift+k", "Control+Shift+K", XK_k},
             {"Shift+Ctrl+k", "Control+Shift+K", XK_k},
             {"Alt+F4", "Alt+F4", XK_F4},
             {"Super+Option+F24", "Alt+Super+F24", XK_F24},
             {"Meta+Space", "Super+Space", XK_space},
             {"Control+Esc", "Control+Escape", XK_Escape},
             {"Control+Return", "Control+Enter", XK_Return},
             {"Control++", "Control+Plus", XK_plus},
             {"Control+Plus", "Control+Plus", XK_plus},
             {"Ctrl+/", "Control+/", XK_slash},
             {"Ctrl+Alt+7", "Control+Alt+7", XK_7},
             {"Control+PrintScreen", "Control+PrintScreen", XK_Print},
             // Keys that are never typing may stand alone.
             {"F9", "F9", XK_F9},
             {"Shift+F24", "Shift+F24", XK_F24},
             {"MediaPlayPause", "MediaPlayPause", XF86XK_AudioPlay},
             {"VolumeMute", "VolumeMute", XF86XK_AudioMute},
         }) {
        const auto parsed = Accelerator::parse(text);
        // An ASSERT, since the lines below dereference parsed. The error text is read only when
        // the assertion fails, which is when there is an error to read.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->canonical(), canonical) << text;
        EXPECT_EQ(parsed->keysym, keysym) << text;
    }
}

// Each row gives the reason alone; the check at the end builds the full message around it.
// "Control+F25" must give: invalid accelerator "Control+F25": "F25" is not a key. The quoted input
// is the text as typed, not a canonical form.
TEST(AcceleratorTest, RejectsMalformedAccelerators) {
    struct Case {
        const char* text;
        const char* why;
    };
    for (const auto& [text, why] : std::vector<Case>{
             {"", "it is empty"},
             {"Control+", "it ends with \"+\" and names no key"},
             {"Control+Shift", "it has only modifiers and no key"},
             {"Control++Shift+K", "it has an empty part"},
             {"Hyper+K", "\"Hyper\" is not a modifier"},
             {"Control+Ctrl+K", "\"Ctrl\" repeats a modifier"},
             {"Control+Kay", "\"Kay\" is not a key"},
             {"Control+F25", "\"F25\" is not a key"},
             {"Control+F0", "\"F0\" is not a key"},
             {"Control+é", "\"é\" is not a key"},
             // A plain key would be taken from every other program, and typed text with it.
             {"K", "a global shortcut needs Control, Alt or Super"},
             {"Shift+K", "a global shortcut needs Control, Alt or Super"},
             {"Space", "a global shortcut needs Control, Alt or Super"},
             {"Shift+1", "a global shortcut needs Control, Alt or Super"},
             {"PrintScreen", "a global shortcut needs Control, Alt or Super"},
             {"Enter", "a global shortcut needs Control, Alt or Super"},
         }) {
        const auto parsed = Accelerator::parse(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), fmt::format("invalid accelerator \"{}\": {}", text, why));
    }
}

// Absence is proved without a sleep. J's count goes 1, 2, 3 over the three rounds while K's stays
// at 1: a K delivered in round two or three would have been recorded before the J that ends it.
TEST(GlobalShortcutsTest, APressRunsTheHandlerOnceAndUnregisterStopsIt) {
    Presses presses;
    GlobalShortcuts shortcuts(presses.handler());
    ASSERT_TRUE(register_now(shortcuts, "CommandOrControl+Shift+K").has_value());
    // A second shortcut marks the end of each round: presses arrive in order.
    ASSERT_TRUE(register_now(shortcuts, "Ctrl+Shift+J").has_value());

    xdotool("ctrl+shift+k ctrl+shift+j");
    ASSERT_TRUE(presses.wait_for("Ctrl+Shift+J"));
    // The handler is given the spelling used at registration, not the canonical "Control+Shift+K".
    EXPECT_EQ(presses.seen(), (std::vector<std::string>{"CommandOrControl+Shift+K", "Ctrl+Shift+J"}));

    // Without all of its modifiers the key is not the shortcut.
    xdotool("ctrl+k ctrl+shift+j");
    ASSERT_TRUE(presses.wait_for("Ctrl+Shift+J", 2));
    EXPECT_EQ(presses.count("CommandOrControl+Shift+K"), 1U);

    // A different spelling from the one registered: shortcuts are matched by their canonical form,
    // so this releases the same one.
    ASSERT_TRUE(shortcuts.unregister("Control+Shift+K").has_value());
    // The star matters. The outer value says that the text could be parsed, the inner one whether
    // the shortcut is held; without the star this would test the parsing.
    EXPECT_FALSE(*shortcuts.is_registered("CommandOrControl+Shift+K"));
    xdotool("ctrl+shift+k ctrl+shift+j");
    ASSERT_TRUE(presses.wait_for("Ctrl+Shift+J", 3));
    EXPECT_EQ(presses.count("CommandOrControl+Shift+K"), 1U);
}

TEST(GlobalShortcutsTest, NumLockAndCapsLockDoNotHideAShortcut) {
    Presses presses;
    GlobalShortcuts shortcuts(presses.handler());
    ASSERT_TRUE(register_now(shortcuts, "Control+Shift+F5").has_value());
    // Starting with both locks off, the three presses come with Num Lock on, with both on, and
    // with Caps Lock alone. Each lock is toggled twice, which leaves the keyboard as the test
    // found it for those that follow.
    xdotool("Num_Lock ctrl+shift+F5 Caps_Lock ctrl+shift+F5 Num_Lock ctrl+shift+F5 Caps_Lock");
    EXPECT_TRUE(presses.wait_for("Control+Shift+F5", 3)) << presses.seen().size();
}

// The second registration names the same shortcut in another spelling. It succeeds and takes no
// second grab, but the spelling reported to the handler changes to the new one.
TEST(GlobalShortcutsTest, RegisteringTwiceIsANoOpAndBadTextIsRejected) {
    Presses presses;
    GlobalShortcuts shortcuts(presses.handler());
    ASSERT_TRUE(register_now(shortcuts, "Control+Shift+M").has_value());
    ASSERT_TRUE(register_now(shortcuts, "CmdOrCtrl+Shift+m").has_value());
    EXPECT_TRUE(*shortcuts.is_registered("Shift+Control+M"));
    EXPECT_FALSE(*shortcuts.is_registered("Control+M"));
    // One grab: one call per press, under the latest spelling, which the caller now uses.
    xdotool("ctrl+shift+m");
    ASSERT_TRUE(presses.wait_for("CmdOrCtrl+Shift+m"));
    EXPECT_EQ(presses.seen(), std::vector<std::string>{"CmdOrCtrl+Shift+m"});
    // Letting go of a valid shortcut that was never registered counts as success, so callers need
    // not check first.
    EXPECT_TRUE(shortcuts.unregister("Control+Alt+Delete").has_value());

    // Registering, unregistering and asking all parse the text first, so malformed text gives the
    // same error from each of them.
    const std::string malformed = "invalid accelerator \"Control+Nope\": \"Nope\" is not a key";
    EXPECT_EQ(register_now(shortcuts, "Control+Nope").error(), malformed);
    EXPECT_EQ(shortcuts.unregister("Control+Nope").error(), malformed);
    EXPECT_EQ(shortcuts.is_registered("Control+Nope").error(), malformed);
}

TEST(GlobalShortcutsTest, AShortcutAnotherClientHoldsIsRejected) {
    Presses first_presses;
    Presses second_presses;
    // Each instance has its own connection, so the X server sees two clients.
    GlobalShortcuts first(first_presses.handler());
    GlobalShortcuts second(second_presses.handler());
    ASSERT_TRUE(register_now(first, "Control+Shift+L").has_value());
    const auto taken = register_now(second, "CommandOrControl+Shift+L");
    ASSERT_FALSE(taken.has_value());
    // The message names the canonical form, although the second client asked for
    // "CommandOrControl+Shift+L".
    EXPECT_EQ(taken.error(), "the shortcut Control+Shift+L is already taken by another application");
    EXPECT_FALSE(*second.is_registered("Control+Shift+L"));

    // The holder still gets the press; once it lets go, the other can have it.
    xdotool("ctrl+shift+l");
    ASSERT_TRUE(first_presses.wait_for("Control+Shift+L"));
    // Released before the second client tries again, since a grab is refused for as long as
    // another client holds it.
    ASSERT_TRUE(first.unregister("Control+Shift+L").has_value());
    ASSERT_TRUE(register_now(second, "Control+Shift+L").has_value());
    xdotool("ctrl+shift+l");
    ASSERT_TRUE(second_presses.wait_for("Control+Shift+L"));
    // Still 1 after the second press: the new holder alone received it.
    EXPECT_EQ(first_presses.count("Control+Shift+L"), 1U);
}

TEST(GlobalShortcutsTest, WithoutADisplayOrPortalShortcutsAreNotAvailable) {
    for (const bool wayland : {false, true}) {
        SCOPED_TRACE(wayland ? "Wayland without a portal" : "no display");
        // Under Wayland the X display (Xwayland) does not count: its grabs are not global.
        const ScopedEnv display("DISPLAY",
                                wayland ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt);
        const ScopedEnv wayland_display("WAYLAND_DISPLAY",
                                        wayland ? std::optional<std::string>("wayland-test") : std::nullopt);
        // Declared before the shortcuts and so destroyed after them: work they queue on the
        // default context as they end still has a thread to run it.
        UiLoop ui;
        Presses presses;
        GlobalShortcuts shortcuts(presses.handler());
        const auto registered = register_now(shortcuts, "Control+Shift+K");
        ASSERT_FALSE(registered.has_value());
        EXPECT_EQ(registered.error(), "global shortcuts are not available on this desktop");
        EXPECT_FALSE(*shortcuts.is_registered("Control+Shift+K"));
        // Unregistering succeeds even where nothing could be registered, so a caller's clean-up
        // needs no special case for such desktops.
        EXPECT_TRUE(shortcuts.unregister("Control+Shift+K").has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// The desktop portal, as a Wayland session offers it.

// Stands in for xdg-desktop-portal with a compositor's GlobalShortcuts backend, which cannot run
// headless here. BindShortcuts adds to the session's bindings, as the portal's does. It grants
// every shortcut except the taken ones, answers some with another response code, can keep
// silent on a method, and records every call.
class PortalPeer {
public:
    static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

    struct Behaviour {
        // These are left out of the granted list while the response itself still reports success,
        // unlike those in codes, which make the whole request fail.
        std::set<std::string> taken;
        // Shortcut → the Response code given for a BindShortcuts that names it.
        std::map<std::string, guint32> codes;
        // Methods whose Request is never answered.
        std::set<std::string> silent;
    };

    explicit PortalPeer(Behaviour behaviour = {}) : m_behaviour(std::move(behaviour)) {
        m_peer = std::make_unique<DBusTestPeer>(
            tessalune::testing::session_bus_address(), "org.freedesktop.portal.Desktop",
            std::vector<std::string>{
                interface_xml("services/global_shortcut/dbus/org.freedesktop.portal.GlobalShortcuts.xml"),
                interface_xml("services/global_shortcut/dbus/org.freedesktop.portal.Session.xml")},
            [this](const std::string& path, const std::string& method, GVariant* parameters,
                   const std::string& sender) { return call(path, method, parameters, sender); },
            [](const std::string&, const std::string& name) {
                // The one property answered is version, as 1; a null is returned for other names.
                return name == "version" ? g_variant_new_uint32(1) : nullptr;
            });
        // call reaches back through m_peer, so the object that receives the calls is added once
        // m_peer has been assigned.
        m_peer->add_object(kPath, "org.freedesktop.portal.GlobalShortcuts");
    }

    // Needs a session: before CreateSession m_session is empty, which is not a valid object path
    // for the signal. Whether id is bound is not checked, so a test can send an activation for a
    // shortcut that was let go. The null at the end gives an empty options dictionary.
    void activate(const std::string& id) {
        std::string session;
        {
            std::lock_guard lock(m_mutex);
            session = m_session;
        }
        m_peer->emit(kPath, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                     g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{0}, nullptr));
    }

    // The shortcuts of each BindShortcuts call, in order.
    std::vector<std::vector<std::string>> bind_calls() {
        std::lock_guard lock(m_mutex);
        return m_bind_calls;
    }
    std::vector<std::string> bound() {
        std::lock_guard lock(m_mutex);
        return m_bound;
    }
    std::vector<std::string> triggers() {
        std::lock_guard lock(m_mutex);
        return m_triggers;
    }
    std::size_t calls(const std::string& method) {
        std::lock_guard lock(m_mutex);
        // operator[] adds a zero for a method that was never called, so asking about one gives 0
        // rather than failing.
        return m_calls[method];
    }
    std::vector<std::string> closed() {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }
    std::string session() {
        std::lock_guard lock(m_mutex);
        return m_session;
    }

private:
    // Handles the methods of both interfaces, with the mutex held to the end so that a test never
    // reads a half-recorded call. The result of CreateSession or BindShortcuts travels in the
    // Response signal; the return value is just the path of the request that signal is sent on.
    GVariant* call(const std::string& path, const std::string& method, GVariant* parameters,
                   const std::string& sender) {
        // Portal paths hold the caller's bus name without its colon and with dots as underscores:
        // ":1.42" becomes "1_42", and with the token "t1" the request path ends in
        // "/request/1_42/t1".
        std::string client = sender.substr(1);
        std::ranges::replace(client, '.', '_');
        std::lock_guard lock(m_mutex);
        ++m_calls[method];
        // Close takes no arguments, so it has to return before the last argument is looked up:
        // with no children, the index below would wrap round. The path tells which session was
        // closed.
        if (method == "Close") {
            m_closed.push_back(path);
            return nullptr;
        }
        // The options are the last argument of both methods, whatever comes before them. This is a
        // new reference, released further down; the token strings read with "&s" point into it and
        // must not be used after that.
        GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
        const gchar* token = nullptr;
        g_variant_lookup(options, "handle_token", "&s", &token);
        const auto request = fmt::format("{}/request/{}/{}", kPath, client, token);
        // Portal response codes: 0 is success, 1 means the user cancelled, 2 means it ended in
        // some other way.
        guint32 code = 0;
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        if (method == "CreateSession") {
            const gchar* session_token = nullptr;
            g_variant_lookup(options, "session_handle_token", "&s", &session_token);
            m_session = fmt::format("{}/session/{}/{}", kPath, client, session_token);
            // Added before the response goes out, so that Close has an object to reach as soon as
            // the client knows the session.
            m_peer->add_object(m_session, "org.freedesktop.portal.Session");
            g_variant_builder_add(&results, "{sv}", "session_handle",
                                  g_variant_new_string(m_session.c_str()));
        } else {
            GVariantIter* shortcuts = nullptr;
            g_variant_get(parameters, "(&oa(sa{sv})sa{sv})", nullptr, &shortcuts, nullptr, nullptr);
            GVariantBuilder granted;
            g_variant_builder_init(&granted, G_VARIANT_TYPE("a(sa{sv})"));
            // The reference stays valid through the loop because nothing else is appended to
            // m_bind_calls while the mutex is held.
            auto& ids = m_bind_calls.emplace_back();
            const gchar* id = nullptr;
            GVariant* properties = nullptr;
            while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &properties)) {
                ids.emplace_back(id);
                // Reset for each shortcut: g_variant_lookup leaves the pointer alone when the key
                // is missing, and the trigger of the shortcut before would be recorded again. A
                // missing trigger is stored as an empty string, which keeps m_triggers in step
                // with the shortcuts.
                const gchar* trigger = nullptr;
                g_variant_lookup(properties, "preferred_trigger", "&s", &trigger);
                m_triggers.emplace_back(trigger != nullptr ? trigger : "");
                if (const auto it = m_behaviour.codes.find(id); it != m_behaviour.codes.end()) {
                    // One code answers the whole request, and from here on nothing more in it is
                    // granted.
                    code = it->second;
                }
                if (!m_behaviour.taken.contains(id) && code == 0) {
                    m_bound.emplace_back(id);
                    g_variant_builder_add(&granted, "(s@a{sv})", id, properties);
                }
                // "@a{sv}" hands out a new reference on each pass, while "&s" only lends the id.
                // The builder keeps its own reference to what it was given.
                g_variant_unref(properties);
            }
            g_variant_iter_free(shortcuts);
            g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&granted));
        }
        g_variant_unref(options);
        if (m_behaviour.silent.contains(method)) {
            // Normally g_variant_new consumes the builder; with no signal to send, its contents
            // have to be freed here. The call has still been recorded and still gets its request
            // path back, so the client sees a request that stays pending.
            g_variant_builder_clear(&results);
        } else {
            // Emitted before the method returns the request path, so the client has to be
            // listening already, on the path it can work out from its own bus name and token.
            m_peer->emit(request, "org.freedesktop.portal.Request", "Response",
                         g_variant_new("(ua{sv})", code, &results));
        }
        return g_variant_new("(o)", request.c_str());
    }

    Behaviour m_behaviour;
    // Guards the records below, which call writes while the test thread reads them. m_behaviour
    // needs no lock, as it does not change after construction.
    std::mutex m_mutex;
    std::string m_session;
    std::vector<std::vector<std::string>> m_bind_calls;
    std::vector<std::string> m_bound;
    std::vector<std::string> m_triggers;
    std::map<std::string, std::size_t> m_calls;
    std::vector<std::string> m_closed;
    // Declared last and so destroyed first: its callbacks use the mutex and the records, which
    // have to outlive it.
    std::unique_ptr<DBusTestPeer> m_peer;
};

using Ids = std::vector<std::vector<std::string>>;

TEST(PortalShortcutsTest, EachShortcutIsBoundOnItsOwnInOneSessionAndActivationsReachIt) {
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    PortalPeer portal({.taken = {"Control+Alt+T"}, .codes = {}, .silent = {}});
    UiLoop ui;
    Presses presses;
    auto shortcuts = std::make_unique<GlobalShortcuts>(presses.handler());
    ASSERT_TRUE(register_now(*shortcuts, "CommandOrControl+Shift+K").has_value());
    ASSERT_TRUE(register_now(*shortcuts, "Alt+F2").has_value());
    // The portal knows each shortcut by its canonical form, so the id is "Control+Shift+K"
    // whatever spelling was registered. The preferred trigger, checked below, is written
    // differently: "CTRL+SHIFT+k".
    EXPECT_EQ(portal.bind_calls(), (Ids{{"Control+Shift+K"}, {"Alt+F2"}}));
    EXPECT_EQ(portal.calls("CreateSession"), 1U);
    EXPECT_EQ(portal.triggers().front(), "CTRL+SHIFT+k");

    // Each activation reaches the handler under the spelling its shortcut was registered with.
    portal.activate("Alt+F2");
    portal.activate("Control+Shift+K");
    // Waits for the later of the two activations; the earlier one has been recorded by then, so
    // the order of both can be compared.
    ASSERT_TRUE(presses.wait_for("CommandOrControl+Shift+K"));
    EXPECT_EQ(presses.seen(), (std::vector<std::string>{"Alt+F2", "CommandOrControl+Shift+K"}));

    // A shortcut the desktop leaves out is rejected, and the others are not bound again.
    EXPECT_EQ(register_now(*shortcuts, "Control+Alt+T"),
              Outcome(std::unexpected("the shortcut Control+Alt+T is already taken by another application")));
    EXPECT_EQ(portal.bind_calls(), (Ids{{"Control+Shift+K"}, {"Alt+F2"}, {"Control+Alt+T"}}));

    // Letting one go touches neither the portal nor the other: its presses are no longer
    // reported, and the other's still are.
    ASSERT_TRUE(shortcuts->unregister("Control+Shift+K").has_value());
    portal.activate("Control+Shift+K");
    portal.activate("Alt+F2");
    // Alt+F2 was activated after the released shortcut, so its second press shows that the first
    // signal has been dealt with and was not reported.
    ASSERT_TRUE(presses.wait_for("Alt+F2", 2));
    EXPECT_EQ(presses.count("CommandOrControl+Shift+K"), 1U);
    EXPECT_EQ(portal.bind_calls().size(), 3U);
    EXPECT_TRUE(portal.closed().empty());

    // Still bound in the session, so taking it back needs no new binding.
    ASSERT_TRUE(register_now(*shortcuts, "Control+Shift+K").has_value());
    // The three calls are those for Control+Shift+K, Alt+F2 and the refused Control+Alt+T; taking
    // the first one back added none.
    EXPECT_EQ(portal.bind_calls().size(), 3U);
    portal.activate("Control+Shift+K");
    ASSERT_TRUE(presses.wait_for("Control+Shift+K"));

    // The end closes the one session, without waiting for the portal.
    const auto session = portal.session();
    shortcuts.reset();
    // The close arrives after reset has returned, so the test polls for it instead of checking at
    // once.
    ASSERT_TRUE(tessalune::testing::wait_until([&] { return !portal.closed().empty(); }));
    EXPECT_EQ(portal.closed(), std::vector<std::string>{session});
    EXPECT_EQ(portal.calls("CreateSession"), 1U);
}

TEST(PortalShortcutsTest, ADeclinedOrFailedRequestIsAnError) {
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    // Code 1 has to be reported as declined and code 2 as a failure to bind, each with the
    // shortcut's name in the message.
    PortalPeer portal({.taken = {}, .codes = {{"Control+Alt+Y", 1U}, {"Control+Alt+U", 2U}}, .silent = {}});
    UiLoop ui;
    Presses presses;
    GlobalShortcuts shortcuts(presses.handler());
    ASSERT_TRUE(register_now(shortcuts, "Control+Alt+I").has_value());
    EXPECT_EQ(register_now(shortcuts, "Control+Alt+Y"),
              Outcome(std::unexpected("the shortcut Control+Alt+Y was declined")));
    EXPECT_EQ(register_now(shortcuts, "Control+Alt+U"),
              Outcome(std::unexpected("the desktop could not bind the shortcut Control+Alt+U")));
    // A failed request leaves its shortcut unregistered and the one granted earlier in the same
    // session untouched.
    EXPECT_FALSE(*shortcuts.is_registered("Control+Alt+Y"));
    EXPECT_TRUE(*shortcuts.is_registered("Control+Alt+I"));
    EXPECT_EQ(portal.bind_calls(), (Ids{{"Control+Alt+I"}, {"Control+Alt+Y"}, {"Control+Alt+U"}}));
}

TEST(PortalShortcutsTest, APortalThatNeverAnswersHoldsUpNeitherRegistrationNorTheEnd) {
    const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
    // The two silences stop a registration at different points: without an answer to CreateSession
    // there is no session to bind in, while a silent BindShortcuts leaves the session open with
    // the binding pending.
    for (const std::string silent : {"CreateSession", "BindShortcuts"}) {
        SCOPED_TRACE(silent);
        PortalPeer portal({.taken = {}, .codes = {}, .silent = {silent}});
        UiLoop ui;
        Presses presses;
        auto shortcuts = std::make_unique<GlobalShortcuts>(presses.handler());
        Answer answer;
        // Uses Answer directly, because register_now would block for its full deadline while the
        // portal stays silent.
        shortcuts->register_shortcut("Control+Shift+Q", answer.done());
        // Once the portal holds the request, the registration is still unanswered.
        ASSERT_TRUE(tessalune::testing::wait_until([&] { return portal.calls(silent) == 1; }));
        EXPECT_FALSE(answer.answered());
        EXPECT_FALSE(*shortcuts->is_registered("Control+Shift+Q"));

        // The end does not wait for the portal, and the waiting registration hears that.
        shortcuts.reset();
        const auto outcome = answer.wait();
        // The outer optional shows that an answer came at all; the error expected below is inside
        // it. Without this check a callback that was dropped would be dereferenced as an empty
        // optional.
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, Outcome(std::unexpected("global shortcuts stopped before the desktop answered")));
    }
}

} // namespace
