#include "commands/tray.hpp"

#include "bridge/app_handle.hpp"
#include "commands/commands.hpp"
#include "config/profile.hpp"
#include "settings/settings_store.hpp"
#include "support/i18n.hpp"

#include <fmt/format.h>

namespace tessalune::commands {

std::atomic<bool> MINIMIZE_TO_TRAY{true};

std::string unread_text(std::uint32_t count) {
    const auto& profile = config::profile();
    if (count == 0) {
        return profile.display_name();
    }
    // The tooltip is the desktop's, in the user's language; the page never reads it back.
    if (profile.is_default()) {
        return i18n::count_text("Tessalune — {} unread message", "Tessalune — {} unread messages", count);
    }
    // The profile's name stays as the user wrote it, outside the translated text.
    return fmt::format("{} — {}", profile.display_name(),
                       i18n::count_text("{} unread message", "{} unread messages", count));
}

namespace {

// Synchronous rows run on the UI thread, where run_on_main runs at once, so the tooltip, the
// launcher badge and the tray's attention state are applied before the page's promise resolves. Without a
// tray icon (or a desktop) the command still succeeds.
bridge::Reply set_unread(bridge::Args& args, const bridge::CallContext& context) {
    // The bridge has already refused anything outside the unsigned 32-bit range.
    const auto count = static_cast<std::uint32_t>(args.number("count"));
    if (context.app) {
        context.app->run_on_main([count, text = unread_text(count)](bridge::WindowView& view) {
            if (auto* tray = view.tray(kMainTrayId)) {
                tray->set_tooltip(text);
            }
            view.set_unread_count(count);
        });
    }
    return bridge::reply_null();
}

} // namespace

void bind_tray_commands(bridge::CommandRegistry& registry, settings::SettingsStore* settings) {
    registry.bind_sync("set_badge_count", set_unread);
    registry.bind_sync("set_tray_unread", set_unread);
    registry.bind_sync("set_minimize_to_tray", [settings](bridge::Args& args, const bridge::CallContext&) {
        const bool enabled = args.boolean("enabled");
        MINIMIZE_TO_TRAY.exchange(enabled);
        // The same value as the Preferences switch, kept across restarts, written off this
        // thread. A file that cannot be written leaves the flag set for this run (the store
        // logs why).
        if (settings != nullptr) {
            settings->later(
                [enabled](settings::SettingsStore& store) { return store.set_close_to_tray(enabled); });
        }
        return bridge::reply_null();
    });
}

} // namespace tessalune::commands
