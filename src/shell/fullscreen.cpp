/*
 * Tracks two kinds of fullscreen, one the page asked for (a flag kept in WindowPlacement) and one
 * restored from a saved state (m_restored), and shows a timed notice for either. The engine's
 * enter and leave signals drive the first; enter_restored starts the second, whose notice may wait
 * for the window's map event. escape decides which one to end and, for the page's, sets m_refused,
 * which on_enter obeys until on_button_press clears it. After window_gone the public methods do
 * nothing more to the window.
 */
#include "shell/fullscreen.hpp"

#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>
#include <utility>

namespace tessalune::shell {

namespace {

// The test comes first because exitFullscreen rejects its promise when nothing is in fullscreen.
constexpr std::string_view kExitDocumentFullscreen =
    "document.fullscreenElement && document.exitFullscreen();";

GtkWidget* make_notice() {
    auto* label = gtk_label_new(i18n::tr("Press Esc to leave full screen"));
    gtk_widget_set_name(label, "tessalune-fullscreen-notice");
    auto provider = adopt(gtk_css_provider_new());
    static constexpr const char* kStyle =
        "#tessalune-fullscreen-notice { background-color: rgba(0, 0, 0, 0.8); "
        "color: white; padding: 12px 20px; border-radius: 8px; font-size: 14pt; }";
    gtk_css_provider_load_from_data(provider.get(), kStyle, -1, nullptr);
    // Added to the label's own style context, not the screen's, so the rules reach no other
    // widget. The context keeps its own reference to the provider.
    gtk_style_context_add_provider(gtk_widget_get_style_context(label), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_widget_set_halign(label, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_top(label, 24);
    // A gtk_widget_show_all on the window must not reveal the notice; only show_notice does.
    gtk_widget_set_no_show_all(label, TRUE);
    // A screen reader reads a notification out when it appears.
    atk_object_set_role(gtk_widget_get_accessible(label), ATK_ROLE_NOTIFICATION);
    return label;
}

constexpr const char* kRestoredWhy = "The saved window state is fullscreen";

} // namespace

Fullscreen::Fullscreen(GtkWindow* window, WebKitWebView* view, GtkOverlay* overlay,
                       WindowPlacement& placement)
    : m_window(window), m_view(view), m_placement(placement), m_notice(make_notice()) {
    gtk_overlay_add_overlay(overlay, m_notice);
    // Clicks on the notice go through to the page beneath it.
    gtk_overlay_set_overlay_pass_through(overlay, m_notice, TRUE);
    m_signals.emplace_back(m_view, g_signal_connect(m_view, "enter-fullscreen", G_CALLBACK(on_enter), this));
    m_signals.emplace_back(m_view, g_signal_connect(m_view, "leave-fullscreen", G_CALLBACK(on_leave), this));
    // Before the engine reads the click.
    m_signals.emplace_back(m_view,
                           g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_button_press), this));
    m_signals.emplace_back(m_window, g_signal_connect(m_window, "map-event", G_CALLBACK(on_map), this));
    m_signals.emplace_back(
        m_window, g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this));
}

Fullscreen::~Fullscreen() {
    window_gone();
}

// Can run twice, as the destructor calls it again: the timer id is zeroed when taken and the
// pointers are null by then. The timer has to go here because its callback holds a plain pointer
// to this object.
void Fullscreen::window_gone() {
    if (m_notice_timer != 0) {
        g_source_remove(std::exchange(m_notice_timer, 0U));
    }
    m_signals.clear();
    m_window = nullptr;
    m_notice = nullptr;
}

void Fullscreen::exit_document_fullscreen() {
    webkit_web_view_evaluate_javascript(m_view, kExitDocumentFullscreen.data(),
                                        static_cast<gssize>(kExitDocumentFullscreen.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Does nothing unless the page's flag is set. The engine's leave signal may still follow; on_leave
// then only repeats the reset and the hiding.
void Fullscreen::leave_page_fullscreen() {
    if (m_window == nullptr || !m_placement.page_fullscreen()) {
        return;
    }
    // The document leaves its fullscreen state (and tells its listeners); the window leaves
    // fullscreen now, not after a round trip to the web process.
    exit_document_fullscreen();
    gtk_window_unfullscreen(m_window);
    m_placement.set_page_fullscreen(false);
    hide_notice();
}

// Unlike leave_page_fullscreen it runs no script, since there is no document left to tell.
void Fullscreen::end_with_document() {
    if (m_window == nullptr || !m_placement.page_fullscreen()) {
        return;
    }
    m_placement.set_page_fullscreen(false);
    gtk_window_unfullscreen(m_window);
    hide_notice();
}

void Fullscreen::enter_restored() {
    if (m_window == nullptr) {
        return;
    }
    // Whoever wrote the state, the window never takes the whole screen without the user being
    // told how to leave.
    m_restored = true;
    gtk_window_fullscreen(m_window);
    if (gtk_widget_get_mapped(GTK_WIDGET(m_window))) {
        show_notice(kRestoredWhy);
    } else {
        // The notice's few seconds would run out unseen if they started before the window is on
        // screen, so on_map starts them.
        m_notice_on_map = true;
    }
}

// A restored fullscreen is ended here only when the page has none of its own. If the page went
// fullscreen on top of a restored one, a single Esc ends both: leave_page_fullscreen takes the
// window out, and on_window_state then clears m_restored.
bool Fullscreen::escape() {
    if (m_window == nullptr) {
        return false;
    }
    if (m_restored && !m_placement.page_fullscreen()) {
        // Cleared before the window changes, so on_window_state finds nothing left to do and a
        // notice still waiting for the map event is not shown.
        m_restored = false;
        logging::info(logging::Target::Desktop, "Esc: leaving the restored fullscreen");
        gtk_window_unfullscreen(m_window);
        hide_notice();
        return true;
    }
    if (!m_placement.page_fullscreen()) {
        return false;
    }
    // A key press alone does not let the page back, or it could hold the window with whatever
    // key the user tries next.
    m_refused = true;
    logging::info(logging::Target::Desktop, "Esc: leaving the page's fullscreen");
    leave_page_fullscreen();
    return true;
}

gboolean Fullscreen::on_enter(WebKitWebView*, gpointer self) {
    return guard_callback("A page's fullscreen", gboolean{TRUE}, [&]() -> gboolean {
        auto& fullscreen = *static_cast<Fullscreen*>(self);
        if (fullscreen.m_refused) {
            logging::info(
                logging::Target::Desktop,
                "The page asked for fullscreen again after Esc; refused until the user clicks in it");
            // Handled here, the window stays as it is; the document, which the engine lets take
            // the whole view all the same, is told to leave too.
            fullscreen.exit_document_fullscreen();
            return TRUE;
        }
        fullscreen.m_placement.set_page_fullscreen(true);
        fullscreen.show_notice("The page went fullscreen");
        return FALSE; // the engine makes the window fullscreen
    });
}

// The page ended its fullscreen or was made to. m_refused stays as it is, so a page that left by
// its own choice may enter again, while one sent out by Esc still needs a click.
gboolean Fullscreen::on_leave(WebKitWebView*, gpointer self) {
    return guard_callback("The end of a page's fullscreen", gboolean{FALSE}, [&]() -> gboolean {
        auto& fullscreen = *static_cast<Fullscreen*>(self);
        fullscreen.m_placement.set_page_fullscreen(false);
        fullscreen.hide_notice();
        return FALSE;
    });
}

// Runs before the view's own handling, so the click that lifts the refusal can itself be the one
// on the page's fullscreen button.
gboolean Fullscreen::on_button_press(GtkWidget*, GdkEventButton*, gpointer self) {
    guard_callback("A click in the page", [&] { static_cast<Fullscreen*>(self)->m_refused = false; });
    return FALSE; // the page gets the click
}

gboolean Fullscreen::on_map(GtkWidget*, GdkEvent*, gpointer self) {
    guard_callback("The window's mapping", [&] {
        auto& fullscreen = *static_cast<Fullscreen*>(self);
        // The exchange makes the notice appear for one mapping only, not each time the window is
        // shown again. m_restored is checked too, as the fullscreen may have ended before the
        // window was mapped.
        if (std::exchange(fullscreen.m_notice_on_map, false) && fullscreen.m_restored) {
            fullscreen.show_notice(kRestoredWhy);
        }
    });
    return FALSE;
}

// The changed mask matters: an event for another change, such as focus, can arrive before the
// window manager has granted the restored fullscreen. Its new state lacks the fullscreen bit as
// well, and without the mask test it would end the restored state too early.
gboolean Fullscreen::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    guard_callback("A window state change", [&] {
        auto& fullscreen = *static_cast<Fullscreen*>(self);
        // Left by the window manager's own means: Esc is the page's again.
        if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0 &&
            (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) == 0 && fullscreen.m_restored) {
            fullscreen.m_restored = false;
            fullscreen.hide_notice();
        }
    });
    return FALSE;
}

void Fullscreen::show_notice(std::string_view why) {
    // Stops the timer of an earlier notice, so the new one gets its full four seconds instead of
    // vanishing when the old timer fires.
    hide_notice();
    if (m_notice == nullptr) {
        return;
    }
    gtk_widget_show(m_notice);
    logging::info(logging::Target::Desktop,
                  fmt::format("{}; showing \"Press Esc to leave full screen\"", why));
    m_notice_timer = g_timeout_add_seconds(
        kNoticeSeconds,
        [](gpointer data) -> gboolean {
            guard_callback("The fullscreen notice's end", [&] {
                auto& fullscreen = *static_cast<Fullscreen*>(data);
                // Zeroed first, so hide_notice does not remove the source that is running;
                // returning G_SOURCE_REMOVE ends it.
                fullscreen.m_notice_timer = 0;
                fullscreen.hide_notice();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void Fullscreen::hide_notice() {
    if (m_notice_timer != 0) {
        g_source_remove(std::exchange(m_notice_timer, 0U));
    }
    if (m_notice != nullptr) {
        gtk_widget_hide(m_notice);
    }
}

} // namespace tessalune::shell
