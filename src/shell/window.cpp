#include "shell/window.hpp"

#include "services/shell_open/desktop_url_opener.hpp"
#include "settings/settings_store.hpp"
#include "shell/offline_page.hpp"
#include "shell/referer.hpp"
#include "shell/rendering.hpp"
#include "shell/window_icon.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/startup_trace.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>
#include <utility>

namespace tessalune::shell {

namespace {

// Whether a response asks to be saved rather than shown, which is what makes the engine turn it
// into a download.
bool is_attachment(WebKitURIResponse* response) {
    auto* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    char* disposition = nullptr;
    if (headers == nullptr || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        return false;
    }
    GCharPtr owned(disposition);
    return g_ascii_strcasecmp(disposition, "attachment") == 0;
}

} // namespace

Window::Window(WindowHost& host, const WindowParts& parts, const config::WindowConfig& config)
    : m_host(host), m_config(config), m_content(adopt(webkit_user_content_manager_new())),
      m_navigation(config.url, std::string(kOfflinePageScheme)) {

    // The main frame only ever holds the front end (or the shell's own pages), so these
    // policies are the front end's: a message sound plays without a click first.
    auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", parts.web_context,
                                              "user-content-manager", m_content.get(), "website-policies",
                                              policies, nullptr));
    g_object_unref(policies);
    // Before the window's own handlers, so that the offline page's Retry link is answered first.
    m_offline = std::make_unique<OfflinePageWatcher>(m_web_view, parts.product_name, m_config.url);
    m_crash_recovery = std::make_unique<CrashRecovery>(m_web_view, m_config.url, [this] {
        // The dead document is no longer the front end: events wait for the next one. Its
        // fullscreen ended with it.
        m_channel->end_document();
        if (m_fullscreen) {
            m_fullscreen->end_with_document();
        }
    });
    m_context_menu = std::make_unique<ContextMenu>(m_web_view, m_navigation);
    auto* settings = webkit_web_view_get_settings(m_web_view);
    webkit_settings_set_enable_javascript(settings, m_config.javascript);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Calls in the front end. The engine of some distributions is built without WebRTC; the
    // shell itself depends on neither.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webrtc(settings, TRUE);
    if (!rendering_choice().accelerated) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    set_text_size(tessalune::settings::SettingsStore::instance().text_size());
    if (g_getenv("TESSALUNE_CONSOLE_TO_STDOUT") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    // The engine's own stand-in microphone and camera, for the end-to-end tests of the
    // permission question on machines without capture devices.
    if (g_getenv("TESSALUNE_MOCK_CAPTURE_DEVICES") != nullptr) {
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_application(m_window, parts.gtk_application);
    gtk_window_set_title(m_window, m_config.title.c_str());
    auto icon = adopt(new_window_icon_pixbuf());
    gtk_window_set_icon(m_window, icon.get());
    gtk_window_set_default_size(m_window, m_config.width, m_config.height);
    GdkGeometry hints{};
    hints.min_width = m_config.min_width;
    hints.min_height = m_config.min_height;
    gtk_window_set_geometry_hints(m_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (m_config.centered) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_resizable(m_window, m_config.resizable);
    gtk_window_set_decorated(m_window, m_config.decorations);
    gtk_window_set_deletable(m_window, m_config.closable);
    gtk_window_set_skip_taskbar_hint(m_window, m_config.skip_taskbar);
    gtk_window_set_keep_above(m_window, m_config.always_on_top);
    gtk_window_set_accept_focus(m_window, TRUE);
    gtk_window_set_focus_on_map(m_window, m_config.focused);
    // The web view fills the window; the fullscreen notice floats above it. The overlay sinks
    // the web view's floating reference, and the window the overlay's.
    auto* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(m_web_view));
    gtk_container_add(GTK_CONTAINER(m_window), overlay);
    m_placement = std::make_unique<WindowPlacement>(m_window, m_config);
    m_fullscreen = std::make_unique<Fullscreen>(m_window, m_web_view, GTK_OVERLAY(overlay), *m_placement);
    m_permissions = std::make_unique<PagePermissions>(m_web_view, m_window, m_config.url);
    m_web_notifications =
        std::make_unique<services::WebNotifications>(m_web_view, parts.notifications, [this] {
            show();
            unminimize();
            focus();
        });

    m_signals.emplace_back(m_window, g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this));
    m_signals.emplace_back(m_window, g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this));
    m_signals.emplace_back(m_window,
                           g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this));
    // Before the window hands keys to the web view, and before the web view reads a click.
    m_signals.emplace_back(m_window,
                           g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this));
    m_signals.emplace_back(m_web_view, g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this));

    m_channel = std::make_unique<PageChannel>(m_web_view, m_content.get(), m_config.url, parts.app,
                                              [this](std::string location, bridge::Call call) {
                                                  m_host.handle_page_call(*this, std::move(location),
                                                                          std::move(call));
                                              });
}

Window::~Window() {
    m_close_grace.reset();
    m_fullscreen.reset();
    m_signals.clear();
    m_permissions.reset();
    if (m_window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

void Window::add_document_start_script(std::string_view source) {
    shell::add_document_start_script(m_content.get(), source);
}

void Window::open() {
    // The load first: it starts the web process, which then starts up while the window maps.
    webkit_web_view_load_uri(m_web_view, m_config.url.c_str());
    startup_trace::mark("load asked");
    // Shown only now, after the setup hook, so the window maps once, centred, at its final size.
    if (m_config.visible) {
        gtk_widget_show_all(GTK_WIDGET(m_window));
        if (m_config.focused) {
            gtk_window_present(m_window);
        }
    }
    startup_trace::mark("window shown");
}

void Window::present() {
    show();
    unminimize();
    focus();
}

void Window::show() {
    if (m_window != nullptr) {
        gtk_widget_show(GTK_WIDGET(m_window));
    }
}

void Window::hide() {
    leave_page_fullscreen();
    if (m_window != nullptr) {
        gtk_widget_hide(GTK_WIDGET(m_window));
    }
}

void Window::focus() {
    if (m_window != nullptr) {
        gtk_window_present(m_window);
        gtk_widget_grab_focus(GTK_WIDGET(m_web_view));
    }
}

void Window::unminimize() {
    if (m_window != nullptr) {
        gtk_window_deiconify(m_window);
    }
}

void Window::close() {
    if (m_window != nullptr) {
        gtk_window_close(m_window);
    }
}

bool Window::is_focused() const {
    return m_window != nullptr && gtk_window_is_active(m_window);
}

void Window::request_attention() {
    if (m_window != nullptr) {
        gtk_window_set_urgency_hint(m_window, TRUE);
    }
}

void Window::clear_attention() {
    if (m_window != nullptr) {
        gtk_window_set_urgency_hint(m_window, FALSE);
    }
}

void Window::set_text_size(int percent) {
    webkit_settings_set_zoom_text_only(webkit_web_view_get_settings(m_web_view), TRUE);
    webkit_web_view_set_zoom_level(m_web_view, static_cast<double>(percent) / 100.0);
}

bool Window::is_visible() const {
    return m_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(m_window));
}

services::WindowState Window::state() const {
    return m_placement->state();
}

void Window::restore_state(const services::WindowState& saved, std::uint32_t flags) {
    if (m_placement->restore(saved, flags)) {
        m_fullscreen->enter_restored();
    }
}

std::string Window::current_uri() const {
    const char* uri = webkit_web_view_get_uri(m_web_view);
    return uri != nullptr ? uri : "";
}

void Window::evaluate_script(std::string_view source) {
    webkit_web_view_evaluate_javascript(m_web_view, source.data(), static_cast<gssize>(source.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Window::emit(std::string_view event, const Json& payload) {
    m_channel->emit(event, payload);
}

gboolean Window::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    guard_callback("The window's focus", [&] {
        // The user has come to the window: nothing asks for attention any more. Window managers
        // differ in whether they clear the hint themselves.
        static_cast<Window*>(self)->clear_attention();
    });
    return FALSE;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return guard_callback("The close request", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        if (window.m_close_grace && window.m_close_grace->closing()) {
            return TRUE; // already on its way
        }
        if (window.m_host.on_close_requested(window)) {
            return TRUE;
        }
        window.close_after_delivery();
        return TRUE;
    });
}

void Window::close_after_delivery() {
    // What was emitted on the way out (the close's own event) is the page's last chance to
    // tidy up: it is delivered before the page goes. The user sees the window close at once.
    m_close_grace = std::make_unique<CloseGrace>([this] {
        if (m_window != nullptr) {
            gtk_widget_destroy(GTK_WIDGET(m_window));
        }
    });
    hide();
    m_close_grace->start();
    m_channel->when_delivered([this] { m_close_grace->finish(); });
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    guard_callback("A window's end", [&] {
        auto& window = *static_cast<Window*>(self);
        window.m_signals.clear();
        window.m_fullscreen->window_gone();
        window.m_window = nullptr;
        window.m_host.forget_window(window.label());
    });
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    guard_callback("A load change", [&] {
        startup_trace::mark(event == WEBKIT_LOAD_STARTED     ? "load started"
                            : event == WEBKIT_LOAD_COMMITTED ? "load committed"
                            : event == WEBKIT_LOAD_FINISHED  ? "load finished"
                                                             : "load redirected");
        // Only a commit changes which document the page messages and events belong to: a load
        // that is refused, fails before committing or is stopped leaves the current one in place.
        if (event == WEBKIT_LOAD_COMMITTED) {
            static_cast<Window*>(self)->document_committed();
        }
    });
}

void Window::log_refusal(const tab::Navigation& navigation) {
    if (navigation.attachment &&
        (navigation.frame == tab::Frame::Sub || m_navigation.is_front_end(navigation.uri))) {
        return; // said above, with why
    }
    // Once per kind and origin in each document, so a page that loops cannot fill the log; only
    // the origin, as a URL may carry tokens.
    const auto origin = origin_of(navigation.uri);
    const auto kind = navigation.kind == tab::NavigationKind::Response    ? "a response"
                      : navigation.kind == tab::NavigationKind::NewWindow ? "a new window"
                                                                          : "a navigation";
    const auto frame = navigation.frame == tab::Frame::Main ? "the main frame" : "a frame";
    if (!m_refusals_logged.emplace(fmt::format("{} {} {}", kind, frame, origin)).second) {
        return;
    }
    logging::info(logging::Target::Desktop,
                  fmt::format("Refused {} of {} ({})", kind, frame, origin.empty() ? "no origin" : origin));
}

void Window::document_committed() {
    m_refusals_logged.clear();
    const auto uri = current_uri();
    if (m_channel->begin_document(uri)) {
        m_host.front_end_committed(*this);
        return;
    }
    if (m_navigation.is_shell_page(uri)) {
        return;
    }
    // The main frame holds only the front end (or our offline page): anything else that
    // committed there, such as about:blank or the isolation page, is replaced at once.
    logging::warn(logging::Target::Desktop, "The main frame left the front end; loading it again");
    webkit_web_view_load_uri(m_web_view, m_config.url.c_str());
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("A navigation decision", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        tab::Navigation navigation;
        std::string uri;
        std::string referer;
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            navigation.kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                  ? tab::NavigationKind::NewWindow
                                  : tab::NavigationKind::Action;
            navigation.user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
            break;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            navigation.kind = tab::NavigationKind::Response;
            navigation.frame = webkit_response_policy_decision_is_main_frame_main_resource(response) != FALSE
                                   ? tab::Frame::Main
                                   : tab::Frame::Sub;
            // The engine downloads attachments; some of its versions also what they cannot show.
            navigation.attachment = is_attachment(webkit_response_policy_decision_get_response(response)) ||
                                    webkit_response_policy_decision_is_mime_type_supported(response) == FALSE;
            referer = referer_of(webkit_response_policy_decision_get_request(response));
            navigation.referer = referer;
            break;
        }
        default:
            return FALSE;
        }
        navigation.uri = uri;
        switch (window.m_navigation.decide(navigation)) {
        case tab::NavigationVerdict::Allow:
            return FALSE;
        case tab::NavigationVerdict::OpenInBrowser:
            webkit_policy_decision_ignore(decision);
            services::open_in_browser(uri);
            return TRUE;
        case tab::NavigationVerdict::Refuse:
            if (navigation.attachment && navigation.frame == tab::Frame::Sub) {
                // Only the origin: a download URL may carry tokens.
                logging::warn(logging::Target::Desktop,
                              fmt::format("A download from a frame was refused ({}): only the main frame "
                                          "downloads",
                                          origin_of(uri)));
            } else if (navigation.attachment && window.m_navigation.is_front_end(uri)) {
                logging::warn(
                    logging::Target::Desktop,
                    fmt::format("A download from {} was refused: only the front end's pages download "
                                "(the navigation came from {})",
                                origin_of(uri), referer.empty() ? "no page it names" : origin_of(referer)));
            }
            window.log_refusal(navigation);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    });
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// The window's own keys, seen before the page sees them: Ctrl+, opens the Preferences, and Esc
// leaves the page's fullscreen.
gboolean Window::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    return guard_callback("A key in the window", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
        if (event->keyval == GDK_KEY_comma && modifiers == GDK_CONTROL_MASK) {
            window.m_host.present_preferences();
            return TRUE;
        }
        // Esc is the user's way out of a fullscreen, never the page's: the page does not see
        // that key, so it cannot take it as the gesture to go straight back.
        return event->keyval == GDK_KEY_Escape && window.m_fullscreen->escape() ? TRUE : FALSE;
    });
}

void Window::leave_page_fullscreen() {
    m_fullscreen->leave_page_fullscreen();
}

} // namespace tessalune::shell
