#include "services/global_shortcut/global_shortcuts.hpp"

#include "services/global_shortcut/portal_shortcuts.hpp"
#include "services/global_shortcut/x11_grabber.hpp"
#include "support/logging.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>

namespace tessalune::services::global_shortcut {

// What is registered, shared with the backend's press reports, which hold it weakly. The
// mutex also serialises registration, so the backend sees one change at a time.
struct GlobalShortcuts::Registry {
    std::mutex mutex;
    // Canonical accelerator → the text the shortcut was registered with.
    std::map<std::string, std::string> registered;
    Handler handler;
};

std::string taken_text(const Accelerator& accelerator) {
    return fmt::format("the shortcut {} is already taken by another application", accelerator.canonical());
}

std::expected<std::unique_ptr<ShortcutBackend>, std::string>
desktop_backend(ShortcutBackend::Pressed pressed) {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    // Under Wayland an X grab would only see keys typed into X windows, so only the portal
    // gives shortcuts that are truly global there.
    if (set("WAYLAND_DISPLAY")) {
        // Whether the desktop has the portal is learnt from its first answer, not asked here.
        return std::make_unique<PortalShortcuts>(std::move(pressed));
    }
    if (set("DISPLAY")) {
        auto grabber = X11Grabber::open(std::move(pressed));
        if (!grabber) {
            return std::unexpected(grabber.error());
        }
        return std::unique_ptr<ShortcutBackend>(std::move(*grabber));
    }
    return std::unexpected(std::string("there is neither a Wayland nor an X11 display"));
}

GlobalShortcuts::GlobalShortcuts(Handler handler) : GlobalShortcuts(std::move(handler), desktop_backend) {}

GlobalShortcuts::GlobalShortcuts(Handler handler, BackendFactory factory)
    : m_registry(std::make_shared<Registry>()), m_factory(std::move(factory)) {
    m_registry->handler = std::move(handler);
}

GlobalShortcuts::~GlobalShortcuts() {
    // The X11 backend stops its thread here, so none of its press reports runs past this point;
    // the portal's reports find the registry gone.
    m_backend.reset();
}

void GlobalShortcuts::register_shortcut(std::string_view shortcut, Done done) {
    const auto accelerator = Accelerator::parse(shortcut);
    if (!accelerator) {
        done(std::unexpected(accelerator.error()));
        return;
    }
    ShortcutBackend* backend = nullptr;
    {
        std::lock_guard lock(m_registry->mutex);
        if (const auto it = m_registry->registered.find(accelerator->canonical());
            it != m_registry->registered.end()) {
            // Already grabbed. Presses are reported under the latest spelling, which is the one
            // the caller now knows the shortcut by.
            it->second = std::string(shortcut);
            backend = nullptr;
        } else {
            backend = backend_locked();
            if (backend == nullptr) {
                done(std::unexpected(std::string(kUnavailableText)));
                return;
            }
        }
    }
    if (backend == nullptr) {
        done({});
        return;
    }
    // Not under the lock: a backend may answer before bind returns.
    backend->bind(*accelerator, [registry = std::weak_ptr<Registry>(m_registry),
                                 canonical = accelerator->canonical(), text = std::string(shortcut),
                                 done = std::move(done)](std::expected<void, std::string> bound) mutable {
        if (bound) {
            if (const auto live = registry.lock()) {
                std::lock_guard lock(live->mutex);
                live->registered.insert_or_assign(canonical, text);
            }
        }
        done(std::move(bound));
    });
}

ShortcutBackend* GlobalShortcuts::backend_locked() {
    if (!m_backend && !m_unavailable) {
        auto backend =
            m_factory([registry = std::weak_ptr<Registry>(m_registry)](const std::string& canonical) {
                const auto live = registry.lock();
                if (!live) {
                    return;
                }
                std::optional<std::string> text;
                {
                    std::lock_guard held(live->mutex);
                    if (const auto it = live->registered.find(canonical); it != live->registered.end()) {
                        text = it->second;
                    }
                }
                if (text && live->handler) {
                    live->handler(*text);
                }
            });
        if (backend) {
            m_backend = std::move(*backend);
        } else {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Global shortcuts are not available: {}", backend.error()));
            m_unavailable = true;
        }
    }
    return m_backend.get();
}

std::expected<void, std::string> GlobalShortcuts::unregister(std::string_view shortcut) {
    const auto accelerator = Accelerator::parse(shortcut);
    if (!accelerator) {
        return std::unexpected(accelerator.error());
    }
    std::lock_guard lock(m_registry->mutex);
    if (m_registry->registered.erase(accelerator->canonical()) > 0 && m_backend) {
        m_backend->unbind(*accelerator);
    }
    return {};
}

std::expected<bool, std::string> GlobalShortcuts::is_registered(std::string_view shortcut) const {
    const auto accelerator = Accelerator::parse(shortcut);
    if (!accelerator) {
        return std::unexpected(accelerator.error());
    }
    std::lock_guard lock(m_registry->mutex);
    return m_registry->registered.contains(accelerator->canonical());
}

void GlobalShortcuts::unregister_all() {
    std::lock_guard lock(m_registry->mutex);
    for (const auto& [canonical, text] : m_registry->registered) {
        if (const auto accelerator = Accelerator::parse(text); accelerator && m_backend) {
            m_backend->unbind(*accelerator);
        }
    }
    m_registry->registered.clear();
}

} // namespace tessalune::services::global_shortcut
