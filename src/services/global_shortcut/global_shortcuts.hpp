#pragma once

#include "services/global_shortcut/shortcut_backend.hpp"

#include <expected>
#include <functional>
#include <glib.h>
#include <memory>
#include <string>
#include <string_view>

namespace tessalune::services::global_shortcut {

inline constexpr std::string_view kUnavailableText = "global shortcuts are not available on this desktop";

// The global-shortcut service: system-wide shortcuts that reach the program while another
// application has the focus. Shortcuts are named by accelerator text ("CommandOrControl+Shift+K");
// two spellings of one shortcut are the same shortcut. Safe to call from any thread; nothing in
// it waits for the desktop's portal.
class GlobalShortcuts {
public:
    // Receives the accelerator text as it was registered, once per press: on the X11 backend's
    // event thread, or on the UI thread for the portal.
    using Handler = std::function<void(const std::string& shortcut)>;
    using Done = ShortcutBackend::Done;
    using BackendFactory =
        std::function<std::expected<std::unique_ptr<ShortcutBackend>, std::string>(ShortcutBackend::Pressed)>;

    // Grabs through the desktop's own mechanism: the portal under Wayland (spoken to on the UI
    // thread), the X server under X11.
    explicit GlobalShortcuts(Handler handler);
    GlobalShortcuts(Handler handler, BackendFactory factory);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    // Registering a shortcut that is already registered grabs nothing new; its presses are then
    // reported with the latest spelling. done hears the outcome once, on any thread, when the
    // desktop has answered (the portal may first ask the user). A shortcut another application
    // holds, one the user declined, a malformed accelerator or a desktop without global
    // shortcuts is rejected with a text that says which.
    void register_shortcut(std::string_view shortcut, Done done);
    // Unregistering a shortcut that is not registered changes nothing.
    std::expected<void, std::string> unregister(std::string_view shortcut);
    std::expected<bool, std::string> is_registered(std::string_view shortcut) const;
    void unregister_all();

    struct Registry;

private:
    // The backend, created on first use; nullptr when the desktop has none. Under the registry's
    // lock.
    ShortcutBackend* backend_locked();

    std::shared_ptr<Registry> m_registry;
    BackendFactory m_factory;
    // Created on the first registration, so a program that registers nothing never connects.
    std::unique_ptr<ShortcutBackend> m_backend;
    bool m_unavailable = false;
};

// The backend for the running desktop, or why there is none.
std::expected<std::unique_ptr<ShortcutBackend>, std::string>
desktop_backend(ShortcutBackend::Pressed pressed);

} // namespace tessalune::services::global_shortcut
