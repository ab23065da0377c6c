/*
 * Grabs key combinations on the X server's root window and reports each press by the accelerator's
 * canonical text. Opening connects, creates an eventfd and starts one thread that polls both
 * descriptors; key presses are matched there against the list of grabs and handed to the callback.
 * Bind and unbind run on the caller's thread over the same connection, so a mutex guards the grab
 * list and keyboard tables, and the eventfd wakes the poller afterwards. A layout change makes the
 * event thread re-read the keyboard and redo the grabs. Destruction stops and joins the thread
 * before the connection is closed.
 */
#include "services/global_shortcut/x11_grabber.hpp"

#include "support/callback_guard.hpp"
#include "support/logging.hpp"
#include "support/os_error.hpp"

#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace tessalune::services::global_shortcut {

namespace {

// X's error code for a grab another client already holds.
constexpr std::uint8_t kBadAccess = 10;

// XCB hands out replies, events and errors as malloc'ed blocks that the receiver must release with
// free(), not delete.
template <class T>
struct FreeDeleter {
    void operator()(T* pointer) const { std::free(pointer); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// Translates the accelerator's own modifier bits into X's, with Alt taken as Mod1 and Super as
// Mod4. Control+Shift gives 4 | 1 = 5.
std::uint16_t x_modifiers(std::uint8_t modifiers) {
    std::uint16_t mask = 0;
    mask |= (modifiers & kControl) != 0 ? XCB_MOD_MASK_CONTROL : 0;
    mask |= (modifiers & kShift) != 0 ? XCB_MOD_MASK_SHIFT : 0;
    mask |= (modifiers & kAlt) != 0 ? XCB_MOD_MASK_1 : 0;
    mask |= (modifiers & kSuper) != 0 ? XCB_MOD_MASK_4 : 0;
    return static_cast<std::uint16_t>(mask);
}

// Applied to an event's state to drop CapsLock, NumLock and mouse-button bits before comparing.
// With NumLock on Mod2, Control+Shift arrives as 5 | 16 = 21, and 21 masked is 5 again.
constexpr std::uint16_t kShortcutModifierMask =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// The keycode is what the accelerator's keysym resolved to under the current layout, so remap()
// must refresh it when the layout changes.
struct Grab {
    Accelerator accelerator;
    xcb_keycode_t keycode = 0;
};

} // namespace

class X11Grabber::State {
public:
    // Takes ownership of the connection and the wake descriptor. The keyboard is read without the
    // lock because the event thread has not been started yet.
    State(xcb_connection_t* connection, xcb_window_t root, int wake, Pressed pressed)
        : m_connection(connection), m_root(root), m_wake(wake), m_pressed(std::move(pressed)) {
        read_keyboard();
    }

    // The event thread must have ended by now, since it uses both descriptors. Disconnecting also
    // makes the server drop the grabs this client still holds.
    ~State() {
        ::close(m_wake);
        xcb_disconnect(m_connection);
    }

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The lock is held from the grab until the list entry exists, so a press that arrives in
    // between waits in handle() and then finds its entry. A repeated accelerator succeeds without
    // a second grab, and a failed one leaves the list unchanged.
    std::expected<void, std::string> bind(const Accelerator& accelerator) {
        std::lock_guard lock(m_mutex);
        if (std::ranges::any_of(m_grabs, [&](const Grab& g) { return g.accelerator == accelerator; })) {
            return {};
        }
        const auto keycode = keycode_of(accelerator.keysym);
        if (!keycode) {
            return std::unexpected(fmt::format("the key {} of {} is not on this keyboard", accelerator.key,
                                               accelerator.canonical()));
        }
        Grab grab{accelerator, *keycode};
        if (auto grabbed = grab_variants(grab); !grabbed) {
            return grabbed;
        }
        m_grabs.push_back(std::move(grab));
        poke();
        return {};
    }

    void unbind(const Accelerator& accelerator) {
        std::lock_guard lock(m_mutex);
        const auto it =
            std::ranges::find_if(m_grabs, [&](const Grab& g) { return g.accelerator == accelerator; });
        if (it == m_grabs.end()) {
            return;
        }
        ungrab_variants(*it);
        // Ungrab requests sit in XCB's output buffer until flushed; no reply is awaited here that
        // would push them out.
        xcb_flush(m_connection);
        m_grabs.erase(it);
        poke();
    }

    void stop() {
        // The flag is set before the wake-up, so the thread that wakes is sure to see it.
        m_stopping = true;
        poke();
    }

    // The event thread: waits for X events or the stop signal.
    void run() {
        const int fd = xcb_get_file_descriptor(m_connection);
        for (;;) {
            // Rebuilt on every pass so that revents start at zero. An interrupted poll then falls
            // through harmlessly: it looks for queued events and polls again.
            std::array<pollfd, 2> watched{pollfd{fd, POLLIN, 0}, pollfd{m_wake, POLLIN, 0}};
            if (::poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) {
                logging::warn(logging::Target::Desktop,
                              fmt::format("Global shortcuts stopped: cannot wait for X events: {}",
                                          os_error_text(errno)));
                return;
            }
            // The counter is cleared before the events are drained. A poke that lands during the
            // drain leaves it non-zero, so the next poll returns at once instead of sleeping over
            // a queued event. Several pokes add up, and one read clears them all.
            if ((watched[1].revents & POLLIN) != 0) {
                // Only the wake-up matters, not the count it carries.
                std::uint64_t count = 0;
                if (::read(m_wake, &count, sizeof count) < 0) {
                    count = 0;
                }
                if (m_stopping) {
                    return;
                }
            }
            // Drains everything, because events already in XCB's queue do not make the socket
            // readable again.
            while (auto event = next_event()) {
                guard_callback("Global shortcut handler", [&] { handle(event); });
            }
            // A null event means either an empty queue or a broken connection, so the two are told
            // apart here. Without this check a dead socket would keep poll() returning
            // immediately.
            if (xcb_connection_has_error(m_connection) != 0) {
                logging::warn(logging::Target::Desktop,
                              "Global shortcuts stopped: the connection to the X server was lost");
                return;
            }
        }
    }

private:
    using Event = XcbReply<xcb_generic_event_t>;

    // A request that waited for its reply on another thread may have read events off the
    // socket into XCB's queue, where poll() cannot see them: wake the event thread to look.
    void poke() {
        // An eventfd write fails only when the counter would overflow, which still wakes.
        const std::uint64_t one = 1;
        if (::write(m_wake, &one, sizeof one) < 0) {
            return;
        }
    }

    // An event that handle() read ahead comes first, which keeps the events in their order of
    // arrival.
    Event next_event() {
        if (m_lookahead) {
            return std::move(m_lookahead);
        }
        return Event(xcb_poll_for_event(m_connection));
    }

    void handle(const Event& event) {
        // The top bit only marks events sent by another client through SendEvent; the remaining
        // seven bits are the type.
        const auto type = event->response_type & 0x7f;
        if (type == XCB_MAPPING_NOTIFY) {
            std::lock_guard lock(m_mutex);
            remap();
            return;
        }
        if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event.get());
            // Auto-repeat sends a release and a press with the same time stamp: that pair is one
            // held key, not a second press.
            m_lookahead = Event(xcb_poll_for_queued_event(m_connection));
            // If the event read ahead is not the matching press, it stays in m_lookahead and
            // next_event() delivers it next. The slot was empty before, as next_event() moves it
            // out before handle() runs.
            if (m_lookahead && (m_lookahead->response_type & 0x7f) == XCB_KEY_PRESS) {
                const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(m_lookahead.get());
                if (press->detail == release->detail && press->time == release->time) {
                    m_lookahead.reset();
                    return;
                }
            }
            if (m_held == release->detail) {
                m_held = 0;
            }
            return;
        }
        if (type != XCB_KEY_PRESS) {
            return;
        }
        const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
        if (m_held == press->detail) {
            return; // a repeat of a key that is still down
        }
        // The text is copied out under the lock and the callback runs after it is released. A
        // handler may therefore bind or unbind, which would otherwise deadlock on this
        // non-recursive mutex.
        std::optional<std::string> pressed;
        {
            std::lock_guard lock(m_mutex);
            const auto modifiers = static_cast<std::uint16_t>(press->state & kShortcutModifierMask);
            for (const auto& grab : m_grabs) {
                if (grab.keycode == press->detail && x_modifiers(grab.accelerator.modifiers) == modifiers) {
                    pressed = grab.accelerator.canonical();
                }
            }
        }
        if (pressed) {
            m_held = press->detail;
            m_pressed(*pressed);
        }
    }

    // The lock modifiers a grab must also cover: none, CapsLock, NumLock and both.
    std::vector<std::uint16_t> lock_variants() const {
        std::vector<std::uint16_t> variants{0, XCB_MOD_MASK_LOCK};
        if (m_num_lock != 0) {
            variants.push_back(m_num_lock);
            variants.push_back(static_cast<std::uint16_t>(m_num_lock | XCB_MOD_MASK_LOCK));
        }
        return variants;
    }

    // Sends a grab for each lock variant first and checks them afterwards, so the requests do not
    // each wait for their own round trip. The shortcut counts as grabbed only if every variant
    // succeeds.
    std::expected<void, std::string> grab_variants(const Grab& grab) {
        const auto base = x_modifiers(grab.accelerator.modifiers);
        std::vector<xcb_void_cookie_t> cookies;
        for (const auto variant : lock_variants()) {
            cookies.push_back(xcb_grab_key_checked(m_connection, 1, m_root,
                                                   static_cast<std::uint16_t>(base | variant), grab.keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        std::optional<std::uint8_t> failed;
        // Each cookie is checked even after a failure, so that every error is collected and freed;
        // the first error code decides the message.
        for (const auto cookie : cookies) {
            if (XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
                error && !failed) {
                failed = error->error_code;
            }
        }
        if (!failed) {
            return {};
        }
        // Release whichever variants did succeed: half a shortcut would fire only sometimes.
        ungrab_variants(grab);
        xcb_flush(m_connection);
        if (*failed == kBadAccess) {
            return std::unexpected(taken_text(grab.accelerator));
        }
        return std::unexpected(fmt::format("the shortcut {} cannot be grabbed: X error {}",
                                           grab.accelerator.canonical(), *failed));
    }

    // Ungrabbing a combination we do not hold does not touch another client's grab.
    void ungrab_variants(const Grab& grab) {
        const auto base = x_modifiers(grab.accelerator.modifiers);
        for (const auto variant : lock_variants()) {
            xcb_ungrab_key(m_connection, grab.keycode, m_root, static_cast<std::uint16_t>(base | variant));
        }
    }

    // The keyboard layout changed: move every grab to the keys that now carry its symbols.
    void remap() {
        // The old grabs must go before read_keyboard(), because releasing them needs the old
        // keycodes and the old NumLock bit. The caller holds m_mutex.
        for (const auto& grab : m_grabs) {
            ungrab_variants(grab);
        }
        read_keyboard();
        // A grab is dropped when its symbol is on no key of the new layout or when its new key
        // cannot be grabbed.
        std::erase_if(m_grabs, [&](Grab& grab) {
            const auto keycode = keycode_of(grab.accelerator.keysym);
            if (keycode) {
                grab.keycode = *keycode;
            }
            if (!keycode || !grab_variants(grab)) {
                logging::warn(logging::Target::Desktop,
                              fmt::format("Global shortcut {} was lost with the keyboard layout change",
                                          grab.accelerator.canonical()));
                return true;
            }
            return false;
        });
        xcb_flush(m_connection);
    }

    // Loads the keysym table and finds which modifier NumLock sits on. Needs m_mutex once the
    // event thread runs. The setup data belongs to the connection and is not freed.
    void read_keyboard() {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        m_min_keycode = setup->min_keycode;
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, count), nullptr));
        // Zero marks a table that could not be read; keycode_of() then finds nothing and does not
        // divide by it.
        m_keysyms_per_keycode = mapping ? mapping->keysyms_per_keycode : 0;
        m_keysyms.clear();
        if (mapping) {
            const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
            m_keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(mapping.get()));
        }
        m_num_lock = 0;
        const auto num_lock = keycode_of(XK_Num_Lock);
        XcbReply<xcb_get_modifier_mapping_reply_t> modifiers(
            xcb_get_modifier_mapping_reply(m_connection, xcb_get_modifier_mapping(m_connection), nullptr));
        if (modifiers && num_lock) {
            const auto* keycodes = xcb_get_modifier_mapping_keycodes(modifiers.get());
            const int per_modifier = modifiers->keycodes_per_modifier;
            // The reply lists eight modifiers in bit order, each with the same number of keycode
            // slots. With 4 slots, index 17 belongs to modifier 17 / 4 = 4, so the mask is 1 << 4
            // = 16, which is Mod2.
            for (int i = 0; i < 8 * per_modifier; ++i) {
                if (keycodes[i] == *num_lock) {
                    m_num_lock = static_cast<std::uint16_t>(1U << (i / per_modifier));
                }
            }
        }
    }

    // The table holds a fixed-size row of keysyms per keycode, so the row number gives the key.
    // With a minimum of 8 and 7 keysyms per key, index 213 is row 30, keycode 38. A symbol found
    // on several keys resolves to the lowest keycode.
    std::optional<xcb_keycode_t> keycode_of(std::uint32_t keysym) const {
        if (m_keysyms_per_keycode == 0) {
            return std::nullopt;
        }
        for (std::size_t i = 0; i < m_keysyms.size(); ++i) {
            if (m_keysyms[i] == keysym) {
                return static_cast<xcb_keycode_t>(m_min_keycode + i / m_keysyms_per_keycode);
            }
        }
        return std::nullopt;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    int m_wake;
    std::atomic<bool> m_stopping{false};
    Pressed m_pressed;
    std::mutex m_mutex;
    std::vector<Grab> m_grabs;
    std::vector<xcb_keysym_t> m_keysyms;
    xcb_keycode_t m_min_keycode = 0;
    std::uint8_t m_keysyms_per_keycode = 0;
    // Modifier bit that NumLock is mapped to, or 0 when there is none and lock_variants() needs
    // just two combinations.
    std::uint16_t m_num_lock = 0;
    // Event thread only.
    Event m_lookahead;
    // Keycode of the shortcut key still down, or 0 for none; X keycodes start at 8, so 0 is free
    // to mean that.
    xcb_keycode_t m_held = 0;
    std::thread m_thread;

    friend class X11Grabber;
};

std::expected<std::unique_ptr<X11Grabber>, std::string> X11Grabber::open(Pressed pressed) {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection) != 0) {
        // xcb_connect() returns a connection object even on failure, and it still has to be
        // released.
        xcb_disconnect(connection);
        return std::unexpected(std::string("cannot connect to the X server"));
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // Steps to the screen the display name selected: for ":0.1" the number is 1, so one step.
    // Running out of screens leaves rem at 0, which is rejected below.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return std::unexpected(std::string("the X server has no such screen"));
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        // Saved first, as disconnecting may overwrite errno.
        const int error = errno;
        xcb_disconnect(connection);
        return std::unexpected(fmt::format("cannot create an event descriptor: {}", os_error_text(error)));
    }
    auto state = std::make_shared<State>(connection, screens.data->root, wake, std::move(pressed));
    // The thread gets a plain pointer and does not keep the state alive; the destructor's join
    // guarantees that the state outlives it.
    state->m_thread = std::thread([state = state.get()] { state->run(); });
    return std::unique_ptr<X11Grabber>(new X11Grabber(std::move(state)));
}

X11Grabber::X11Grabber(std::shared_ptr<State> state) : m_state(std::move(state)) {}

// Joining waits for a running handler to return, so the grabber must not be destroyed from within
// its own press callback.
X11Grabber::~X11Grabber() {
    m_state->stop();
    if (m_state->m_thread.joinable()) {
        m_state->m_thread.join();
    }
}

void X11Grabber::bind(const Accelerator& accelerator, Done done) {
    // The grab's error reply is a round trip to the local X server: answered at once.
    done(m_state->bind(accelerator));
}

void X11Grabber::unbind(const Accelerator& accelerator) {
    m_state->unbind(accelerator);
}

} // namespace tessalune::services::global_shortcut
