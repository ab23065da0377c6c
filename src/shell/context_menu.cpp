/*
 * Edits WebKit's context menu before it is shown and sets the spell checker's languages. The
 * "context-menu" signal leads to edit(), which drops the items outside a fixed list, tidies the
 * separators and swaps the stock "Open Link" for an action of our own. When the user picks that
 * action, open_link() puts the address to the navigation policy instead of letting the engine
 * navigate the view. The spelling setup is independent of the menu and works on the whole web
 * context.
 */
#include "shell/context_menu.hpp"

#include "services/shell_open/desktop_url_opener.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"
#include "tab/spelling.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalune::shell {

namespace {

// The stock items that stay, with the names the diagnostic line uses.
constexpr std::array<std::pair<WebKitContextMenuAction, std::string_view>, 30> kKept{{
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "open-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "download-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "copy-link"},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "save-image"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "copy-image"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, "copy-image-address"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text"},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete"},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all"},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode"},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "insert-emoji"},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "spelling-guess"},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "no-guesses"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "ignore-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "learn-spelling"},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "ignore-grammar"},
    {WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU, "font"},
    {WEBKIT_CONTEXT_MENU_ACTION_BOLD, "bold"},
    {WEBKIT_CONTEXT_MENU_ACTION_ITALIC, "italic"},
    {WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE, "underline"},
    {WEBKIT_CONTEXT_MENU_ACTION_OUTLINE, "outline"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, "play"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PAUSE, "pause"},
    {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_MUTE, "mute"},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS, "media-controls"},
    {WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_LOOP, "media-loop"},
}};

// An empty name means the action is not kept, which is why each entry of the table needs a name.
std::string_view kept_name(WebKitContextMenuAction action) {
    for (const auto& [kept, name] : kKept) {
        if (kept == action) {
            return name;
        }
    }
    return {};
}

// The label of a spelling suggestion, which is the suggested word.
std::string item_label(WebKitContextMenuItem* item) {
    // The label can be read only through the deprecated GtkAction, hence the silenced warnings
    // around it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkAction* action = webkit_context_menu_item_get_action(item);
    const char* label = action != nullptr ? gtk_action_get_label(action) : nullptr;
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label != nullptr ? label : "";
}

// What the replaced "Open Link" item needs, owned by its action.
struct OpenLinkTarget {
    // A reference of its own keeps the view alive until the action is released, whenever the user
    // picks the item.
    GObjectPtr<WebKitWebView> view;
    tab::NavigationPolicy policy;
    // A copy, because the text comes from the hit test result, which does not last as long as the
    // action.
    std::string uri;
};

// The item is the user's click on the link, so it is decided as a navigation with a gesture:
// the front end loads in the window, other pages open in the browser, and anything else (a
// scheme the desktop would hand to another program) does nothing.
void open_link(const OpenLinkTarget& target) {
    const tab::Navigation navigation{
        tab::NavigationKind::Action, tab::Frame::Main, target.uri, true, false, {}};
    switch (target.policy.decide(navigation)) {
    case tab::NavigationVerdict::Allow:
        // Allow alone is not enough to load: an allowed address that is not the front end falls
        // through to the log line and the window stays where it is.
        if (target.policy.is_front_end(target.uri)) {
            webkit_web_view_load_uri(target.view.get(), target.uri.c_str());
            return;
        }
        break;
    case tab::NavigationVerdict::OpenInBrowser:
        services::open_in_browser(target.uri);
        return;
    case tab::NavigationVerdict::Refuse:
        break;
    }
    // Only the scheme is logged, not the address the user clicked.
    logging::info(logging::Target::Desktop,
                  fmt::format("Open Link: not opening a {} link", url_scheme(target.uri)));
}

} // namespace

// Chosen languages win as they stand; with none chosen, the list is derived from the locale names
// GLib reports, in GLib's order of preference.
void enable_spell_checking(WebKitWebContext* context, const std::vector<std::string>& chosen) {
    std::vector<std::string> languages = chosen;
    if (languages.empty()) {
        std::vector<std::string_view> names;
        for (const char* const* name = g_get_language_names(); *name != nullptr; ++name) {
            names.emplace_back(*name);
        }
        languages = tab::spelling_languages(names);
    }
    // These pointers look into the strings of languages, which must not change until the call
    // below has been made.
    std::vector<const char*> list;
    for (const auto& language : languages) {
        list.push_back(language.c_str());
    }
    // WebKit expects a null-terminated array, so two languages make three entries. That is also
    // why the test for "none" below asks languages and not this list, which is never empty.
    list.push_back(nullptr);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    // None (a "C" locale): the engine's own default language.
    if (!languages.empty()) {
        webkit_web_context_set_spell_checking_languages(context, list.data());
    }
}

// The handler receives this object as a bare pointer, so the connection must not outlive it.
ContextMenu::ContextMenu(WebKitWebView* view, tab::NavigationPolicy policy)
    : m_view(retain(view)), m_policy(std::move(policy)),
      m_signal(view, g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this)) {}

// FALSE lets WebKit show the menu as edited; TRUE suppresses it.
gboolean ContextMenu::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                      WebKitHitTestResult* hit, gpointer self) {
    return guard_callback("The context menu", gboolean{FALSE}, [&]() -> gboolean {
        static_cast<ContextMenu*>(self)->edit(menu, hit);
        // An empty menu is not shown at all.
        return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
    });
}

// Works in a fixed order: filter, trim, replace "Open Link", then report. For example, Back,
// separator, Copy, separator, Reload, separator, Inspect first shrinks to Copy, separator, because
// Back, Reload and Inspect are not in the list and the first and third separators have nothing
// kept before them since the last one. The trim at the bottom then leaves Copy alone.
void ContextMenu::edit(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
    // Items are gathered here and removed after the walk, since removing one at once would free
    // the list node the loop stands on.
    std::vector<WebKitContextMenuItem*> removed;
    bool last_was_separator = true; // no separator at the top
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_is_separator(item)) {
            if (last_was_separator) {
                removed.push_back(item);
            }
            last_was_separator = true;
            continue;
        }
        const auto action = webkit_context_menu_item_get_stock_action(item);
        const auto name = kept_name(action);
        if (name.empty()) {
            // last_was_separator stays as it was, so the separators on both sides of a dropped
            // item collapse into one.
            removed.push_back(item);
            continue;
        }
        last_was_separator = false;
    }
    for (auto* item : removed) {
        webkit_context_menu_remove(menu, item);
    }
    // No separator at the bottom either.
    while (auto* last = webkit_context_menu_last(menu)) {
        if (!webkit_context_menu_item_is_separator(last)) {
            break;
        }
        // The walk above leaves no two separators in a row, so at most one is removed here.
        webkit_context_menu_remove(menu, last);
    }

    // "Open Link" as a click would do it, instead of the engine's navigation of the view.
    const char* link =
        webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
    // Comes after the filter, which would otherwise drop the replacement: its action is a custom
    // one and has no entry in the table. Without a link under the pointer the loop does not run.
    for (GList* node = webkit_context_menu_get_items(menu); node != nullptr && link != nullptr;
         node = node->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
        if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK) {
            continue;
        }
        // The menu item takes its own reference to the action, so the action lives on after this
        // function returns. The target belongs to the signal's closure and is deleted together
        // with it.
        auto action = adopt(g_simple_action_new("tessalune-open-link", nullptr));
        g_signal_connect_data(
            action.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                guard_callback("Opening a link from the context menu",
                               [&] { open_link(*static_cast<OpenLinkTarget*>(data)); });
            }),
            new OpenLinkTarget{retain(m_view.get()), m_policy, link},
            [](gpointer data, GClosure*) { delete static_cast<OpenLinkTarget*>(data); }, GConnectFlags{});
        auto* replacement = webkit_context_menu_item_new_from_gaction(G_ACTION(action.get()),
                                                                      i18n::tr("_Open Link"), nullptr);
        // Inserting at the old item's position pushes that item one further: with "Open Link" at
        // 0, ours takes 0 and the old one moves to 1, from where it is removed.
        webkit_context_menu_insert(menu, replacement,
                                   g_list_position(webkit_context_menu_get_items(menu), node));
        webkit_context_menu_remove(menu, item);
        // Removing the item has freed node, so the loop must not step on from it.
        break;
    }
    // For the end-to-end tests, which cannot read a menu off the screen: every item the menu
    // now has, by the names above, "open-link" for ours and "stock-N" for any other.
    if (g_getenv("TESSALUNE_LOG_CONTEXT_MENU") != nullptr) {
        std::vector<std::string> shown;
        for (GList* node = webkit_context_menu_get_items(menu); node != nullptr; node = node->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
            const auto action = webkit_context_menu_item_get_stock_action(item);
            if (webkit_context_menu_item_is_separator(item)) {
                continue;
            }
            // The suggested word is added to the name, since several suggestions in one menu would
            // otherwise look alike.
            if (action == WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS) {
                shown.push_back("spelling-guess:" + item_label(item));
            } else if (action == WEBKIT_CONTEXT_MENU_ACTION_CUSTOM) {
                shown.emplace_back("open-link");
            } else if (const auto name = kept_name(action); !name.empty()) {
                shown.emplace_back(name);
            } else {
                shown.push_back(fmt::format("stock-{}", static_cast<int>(action)));
            }
        }
        // A link's menu might give "Context menu: open-link | copy-link".
        std::printf("Context menu: %s\n", fmt::format("{}", fmt::join(shown, " | ")).c_str());
        // Output to a pipe is buffered in blocks, so without the flush a waiting reader could miss
        // the line.
        std::fflush(stdout);
    }
}

} // namespace tessalune::shell
