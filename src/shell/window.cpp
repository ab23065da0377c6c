#include "shell/window.hpp"

#include "assets/assets.hpp"
#include "bridge/encode.hpp"
#include "bridge/isolation_message.hpp"
#include "shell/application.hpp"
#include "shell/offline_page.hpp"
#include "shell/rendering.hpp"
#include "shell/window_icon.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"

#include <fmt/format.h>
#include <jsc/jsc.h>

namespace tessalune::shell {

namespace {

// The native reply object and the script context it answers into. Both belong to the UI
// thread, so the last owner hands them back there to be released.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        // Should even this small hand-over fail to allocate, the two references are left behind
        // rather than the process ended.
        guard_callback("Releasing a page reply", [&] {
            Application::run_on_main([reply = reply, context = context] {
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    }
};

} // namespace

Window::Window(Application& app, const config::WindowConfig& config, WebKitWebContext* web_context)
    : m_app(app), m_config(config), m_content(adopt(webkit_user_content_manager_new())), m_gate(config.url) {

    // The main frame only ever holds the front end (or the shell's own pages), so these
    // policies are the front end's: a message sound plays without a click first.
    auto* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    m_web_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                     m_content.get(), "website-policies", policies, nullptr));
    g_object_unref(policies);
    // Before the window's own handlers, so that the offline page's Retry link is answered first.
    m_offline =
        std::make_unique<OfflinePageWatcher>(m_web_view, app.context().config->product_name, m_config.url);
    m_crash_recovery = std::make_unique<CrashRecovery>(m_web_view, m_config.url, [this] {
        // The dead document is no longer the front end: events wait for the next one. Its
        // fullscreen ended with it.
        m_gate.begin_document({}, {});
        if (m_page_fullscreen && m_window != nullptr) {
            m_page_fullscreen = false;
            gtk_window_unfullscreen(m_window);
        }
    });
    m_context_menu = std::make_unique<ContextMenu>(m_web_view, m_config.url);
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
    if (g_getenv("TESSALUNE_CONSOLE_TO_STDOUT") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    // The engine's own stand-in microphone and camera, for the end-to-end tests of the
    // permission question on machines without capture devices.
    if (g_getenv("TESSALUNE_MOCK_CAPTURE_DEVICES") != nullptr) {
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    }

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_application(m_window, app.gtk_application());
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
    // The window sinks the web view's floating reference.
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web_view));
    m_permissions =
        std::make_unique<PagePermissions>(m_web_view, m_window, m_config.url, app.notifier(), [this] {
            show();
            unminimize();
            focus();
        });

    m_signals.emplace_back(m_window, g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this));
    m_signals.emplace_back(m_window, g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this));
    m_signals.emplace_back(m_window,
                           g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this));
    m_signals.emplace_back(
        m_window, g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this));
    m_signals.emplace_back(m_window,
                           g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this));
    m_signals.emplace_back(m_web_view, g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this));
    m_signals.emplace_back(
        m_web_view, g_signal_connect(m_web_view, "enter-fullscreen", G_CALLBACK(on_enter_fullscreen), this));
    m_signals.emplace_back(
        m_web_view, g_signal_connect(m_web_view, "leave-fullscreen", G_CALLBACK(on_leave_fullscreen), this));

    m_state.width = m_config.width;
    m_state.height = m_config.height;
    m_state.decorated = m_config.decorations;
    m_state.visible = m_config.visible;
    install_channel();
}

Window::~Window() {
    m_signals.clear();
    m_permissions.reset();
    if (m_window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

void Window::install_channel() {
    add_document_start_script(assets::script("page_api"));
    auto* bridge = webkit_user_script_new_for_world(
        std::string(assets::script("bridge_world")).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, kOfflinePagePatterns);
    webkit_user_content_manager_add_script(m_content.get(), bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), kMessageHandler,
                                                                           kBridgeWorld);
    m_signals.emplace_back(m_content.get(),
                           g_signal_connect(m_content.get(), "script-message-with-reply-received::tessalune",
                                            G_CALLBACK(on_script_message), this));
}

void Window::add_document_start_script(std::string_view source) {
    auto* script =
        webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, kOfflinePagePatterns);
    webkit_user_content_manager_add_script(m_content.get(), script);
    webkit_user_script_unref(script);
}

void Window::open() {
    // Shown only now, after the setup hook, so the window maps once, centred, at its final size.
    if (m_config.visible) {
        gtk_widget_show_all(GTK_WIDGET(m_window));
        if (m_config.focused) {
            gtk_window_present(m_window);
        }
    }
    webkit_web_view_load_uri(m_web_view, m_config.url.c_str());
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

bool Window::is_visible() const {
    return m_window != nullptr && gtk_widget_get_visible(GTK_WIDGET(m_window));
}

services::WindowState Window::state() const {
    auto state = m_state;
    if (m_window != nullptr) {
        state.visible = gtk_widget_get_visible(GTK_WIDGET(m_window));
        state.decorated = gtk_window_get_decorated(m_window);
    }
    return state;
}

void Window::restore_state(const services::WindowState& saved, std::uint32_t flags) {
    if (m_window == nullptr) {
        return;
    }
    std::vector<services::Rect> monitors;
    auto* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        monitors.push_back({area.x, area.y, area.width, area.height});
    }
    const auto placement =
        services::place_window(saved, flags, monitors, m_config.min_width, m_config.min_height);
    if (placement.decorated) {
        gtk_window_set_decorated(m_window, *placement.decorated);
    }
    if (placement.size) {
        gtk_window_resize(m_window, placement.size->first, placement.size->second);
        m_state.width = placement.size->first;
        m_state.height = placement.size->second;
    }
    if (placement.position) {
        gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
        gtk_window_move(m_window, placement.position->first, placement.position->second);
        m_state.x = placement.position->first;
        m_state.y = placement.position->second;
        m_state.has_position = true;
    } else if ((flags & services::kStatePosition) != 0 && saved.has_position) {
        // Saved on a monitor that is gone: centre instead.
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
        if (gtk_widget_get_mapped(GTK_WIDGET(m_window))) {
            gtk_window_set_position(m_window, GTK_WIN_POS_CENTER_ALWAYS);
            gtk_window_set_position(m_window, GTK_WIN_POS_NONE);
        }
    }
    if (placement.maximized) {
        gtk_window_maximize(m_window);
    } else if ((flags & services::kStateMaximized) != 0) {
        gtk_window_unmaximize(m_window);
    }
    if (placement.fullscreen) {
        gtk_window_fullscreen(m_window);
    } else if ((flags & services::kStateFullscreen) != 0) {
        gtk_window_unfullscreen(m_window);
    }
}

gboolean Window::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    return guard_callback("A configure event", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        if (window.m_window == nullptr) {
            return FALSE;
        }
        // The configure event of a maximize can come before the state change: ask the window itself.
        if (auto* gdk_window = gtk_widget_get_window(GTK_WIDGET(window.m_window))) {
            const auto state = gdk_window_get_state(gdk_window);
            if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                          GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED)) != 0) {
                return FALSE;
            }
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(window.m_window, &width, &height);
        if (width > 0 && height > 0) {
            window.m_state.width = width;
            window.m_state.height = height;
        }
        // Wayland tells no window its position; the state then keeps none.
        auto* display = gtk_widget_get_display(GTK_WIDGET(window.m_window));
        if (!g_str_has_prefix(G_OBJECT_TYPE_NAME(display), "GdkWayland")) {
            int x = 0;
            int y = 0;
            gtk_window_get_position(window.m_window, &x, &y);
            window.m_state.x = x;
            window.m_state.y = y;
            window.m_state.has_position = true;
        }
        return FALSE;
    });
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    return guard_callback("A window state change", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        window.m_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        // A fullscreen the page asked for is the page's, not a state of the window to keep.
        if (!window.m_page_fullscreen) {
            window.m_state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        }
        return FALSE;
    });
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
    // Delivered by the bridge in its private world, which page scripts cannot call; it hands
    // the event on only while its document is still on the front end's origin.
    std::string script = "globalThis.__tessaluneDeliver&&__tessaluneDeliver(";
    script += bridge::encode_string(origin_of(m_config.url));
    script += ',';
    script += bridge::encode_string(event);
    script += ',';
    // Text that is not valid UTF-8 is carried with replacement characters instead of failing
    // the emission.
    script += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ");";
    if (m_gate.key()) {
        deliver_event(script);
        return;
    }
    if (m_pending_events.size() == kMaxPendingEvents) {
        m_pending_events.pop_front();
        if (!m_dropped_events) {
            m_dropped_events = true;
            logging::warn(logging::Target::Desktop, "The page is not showing: events beyond the last " +
                                                        std::to_string(kMaxPendingEvents) + " are dropped");
        }
    }
    m_pending_events.push_back(std::move(script));
}

void Window::deliver_event(const std::string& script) {
    webkit_web_view_evaluate_javascript(m_web_view, script.data(), static_cast<gssize>(script.size()),
                                        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

void Window::flush_events() {
    while (m_gate.key() && !m_pending_events.empty()) {
        auto script = std::move(m_pending_events.front());
        m_pending_events.pop_front();
        deliver_event(script);
    }
    m_dropped_events = false;
}

void Window::open_externally(const std::string& uri) {
    const auto scheme = url_scheme(uri);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
        return;
    }
    gtk_show_uri_on_window(m_window, uri.c_str(), GDK_CURRENT_TIME, nullptr);
}

gboolean Window::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self) {
    guard_callback("The window's focus", [&] {
        // The user has come to the window: nothing asks for attention any more. Window managers
        // differ in whether they clear the hint themselves.
        auto& window = *static_cast<Window*>(self);
        if (window.m_window != nullptr) {
            gtk_window_set_urgency_hint(window.m_window, FALSE);
        }
    });
    return FALSE;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return guard_callback("The close request", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        return window.m_app.on_close_requested(window) ? TRUE : FALSE;
    });
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    guard_callback("A window's end", [&] {
        auto& window = *static_cast<Window*>(self);
        window.m_signals.clear();
        window.m_window = nullptr;
        window.m_app.forget_window(window.label());
    });
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    guard_callback("A load change", [&] {
        // Only a commit changes which document the page messages and events belong to: a load
        // that is refused, fails before committing or is stopped leaves the current one in place.
        if (event == WEBKIT_LOAD_COMMITTED) {
            static_cast<Window*>(self)->document_committed();
        }
    });
}

void Window::document_committed() {
    const auto uri = current_uri();
    // Every document gets a fresh key, so nothing sealed for an earlier one authenticates.
    if (auto key = bridge::random_isolation_key()) {
        m_gate.begin_document(uri, *key);
    } else {
        m_gate.begin_document({}, {});
        logging::warn(logging::Target::Desktop, "No channel key for the page: " + key.error());
    }
    if (m_gate.is_front_end(uri)) {
        flush_events();
        return;
    }
    if (is_offline_page_uri(uri)) {
        return;
    }
    // The main frame holds only the front end (or our offline page): anything else that
    // committed there, such as about:blank or the isolation page, is replaced at once.
    logging::warn(logging::Target::Desktop, "The main frame left the front end; loading it again");
    webkit_web_view_load_uri(m_web_view, m_config.url.c_str());
}

bool Window::decide_navigation(WebKitPolicyDecision* decision, WebKitNavigationAction* action,
                               bool new_window) {
    const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto scheme = url_scheme(uri);
    const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    const bool external = scheme == "http" || scheme == "https" || scheme == "mailto";
    if (new_window) {
        // New windows and target=_blank links never open inside the shell.
        webkit_policy_decision_ignore(decision);
        if (gesture) {
            open_externally(uri);
        }
        return true;
    }
    if (scheme == "file") {
        // A dropped file never turns the window into a file viewer.
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (m_gate.is_front_end(uri) || !external) {
        return false;
    }
    // Only a navigation the user asked for opens in the desktop's application, so no page or
    // frame can start one on its own.
    if (gesture) {
        webkit_policy_decision_ignore(decision);
        open_externally(uri);
        return true;
    }
    if (scheme == "mailto") {
        webkit_policy_decision_ignore(decision);
        return true;
    }
    // Without a gesture, a frame may still load a page of its own; a main-frame response from
    // elsewhere is refused when it arrives, where the main frame is known.
    return false;
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("A navigation decision", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            return window.decide_navigation(decision, action,
                                            type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       ? TRUE
                       : FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            const std::string uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
            if (window.m_gate.is_front_end(uri) || is_offline_page_uri(uri)) {
                return FALSE;
            }
            // The main window stays on the front end. What was already fetched is never handed
            // to the desktop: that is decided before the request, with the user's gesture.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
        }
    });
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean Window::on_enter_fullscreen(WebKitWebView*, gpointer self) {
    return guard_callback("A page's fullscreen", gboolean{FALSE}, [&]() -> gboolean {
        static_cast<Window*>(self)->m_page_fullscreen = true;
        return FALSE; // the engine makes the window fullscreen
    });
}

gboolean Window::on_leave_fullscreen(WebKitWebView*, gpointer self) {
    return guard_callback("The end of a page's fullscreen", gboolean{FALSE}, [&]() -> gboolean {
        static_cast<Window*>(self)->m_page_fullscreen = false;
        return FALSE;
    });
}

void Window::leave_page_fullscreen() {
    if (!m_page_fullscreen || m_window == nullptr) {
        return;
    }
    // The document leaves its fullscreen state (and tells its listeners); the window leaves
    // fullscreen now, not after a round trip to the web process.
    static constexpr std::string_view kExit = "document.fullscreenElement && document.exitFullscreen();";
    evaluate_script(kExit);
    gtk_window_unfullscreen(m_window);
}

namespace {

std::optional<double> number_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value = adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_number(value.get())) {
        return std::nullopt;
    }
    return jsc_value_to_double(value.get());
}

// Reads the length of message.payload.payload without converting anything, so an oversized
// message is refused before it is turned into text.
std::optional<double> sealed_length(JSCValue* message) {
    GObjectPtr<JSCValue> outer = adopt(jsc_value_object_get_property(message, "payload"));
    if (!outer || !jsc_value_is_object(outer.get())) {
        return std::nullopt;
    }
    GObjectPtr<JSCValue> sealed = adopt(jsc_value_object_get_property(outer.get(), "payload"));
    if (!sealed || !jsc_value_is_array(sealed.get())) {
        return std::nullopt;
    }
    return number_property(sealed.get(), "length");
}

// The reply text the page API reads. A byte sequence is left out of it (its value is null) and
// travels beside it in binary.
std::string reply_text(std::int64_t callback, std::int64_t error, const bridge::Answer& answer, bool binary) {
    return fmt::format(R"({{"callback":{},"error":{},"ok":{},"value":{}}})", callback, error,
                       answer.ok ? "true" : "false", binary ? std::string("null") : answer.json_text());
}

// {text, bytes}: the reply text and the bytes in base64. WebKit carries a reply value across to
// the page as plain data, without its binary types, so the bytes travel as text a third larger
// than they are, instead of a JSON array of numbers nearly four times larger that the page then
// has to parse; the bridge decodes them into an ArrayBuffer (see bridge_world.js).
GObjectPtr<JSCValue> reply_with_bytes(JSCContext* context, JSCValue* text, const char* base64) {
    auto bytes = adopt(jsc_value_new_string(context, base64));
    auto reply = adopt(jsc_value_new_object(context, nullptr, nullptr));
    jsc_value_object_set_property(reply.get(), "text", text);
    jsc_value_object_set_property(reply.get(), "bytes", bytes.get());
    return reply;
}

} // namespace

gboolean Window::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    // Whatever fails in here, allocation included, drops this one message and nothing else.
    return guard_callback("A page message", gboolean{TRUE}, [&]() -> gboolean {
        static_cast<Window*>(self)->receive_page_message(value, reply);
        return TRUE;
    });
}

void Window::receive_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The bridge sends {url: the sending document's location, message: the isolation message}.
    if (!jsc_value_is_object(value)) {
        return;
    }
    GObjectPtr<JSCValue> url_value = adopt(jsc_value_object_get_property(value, "url"));
    GObjectPtr<JSCValue> message = adopt(jsc_value_object_get_property(value, "message"));
    if (!url_value || !jsc_value_is_string(url_value.get()) || !message ||
        !jsc_value_is_object(message.get())) {
        return;
    }
    GCharPtr url(jsc_value_to_string(url_value.get()));
    const std::string location = url ? url.get() : "";

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const auto send_answer = [pending](std::int64_t callback, std::int64_t error, bridge::Answer answer) {
        const bool binary = answer.ok && answer.bytes && !answer.bytes->empty();
        // Encoded here, on the answering thread, so the UI thread only hands the text over.
        std::shared_ptr<const std::string> base64;
        if (binary) {
            base64 = std::make_shared<const std::string>(bridge::encode_base64(*answer.bytes));
            answer.bytes.reset();
        }
        Application::run_on_main([pending, text = reply_text(callback, error, answer, binary), base64] {
            auto reply_value = adopt(jsc_value_new_string(pending->context, text.c_str()));
            if (base64) {
                reply_value = reply_with_bytes(pending->context, reply_value.get(), base64->c_str());
            }
            webkit_script_message_reply_return_value(pending->reply, reply_value.get());
        });
    };

    std::expected<bridge::Admitted, bridge::Refused> admitted;
    if (const auto length = sealed_length(message.get());
        length && *length > static_cast<double>(bridge::kMaxSealedBytes + bridge::kIsolationTagSize)) {
        const auto id = [&](const char* name) -> std::optional<std::int64_t> {
            const auto number = number_property(message.get(), name);
            if (!number || *number != static_cast<double>(static_cast<std::int64_t>(*number))) {
                return std::nullopt;
            }
            return static_cast<std::int64_t>(*number);
        };
        admitted = std::unexpected(bridge::Refused{bridge::Refusal::TooLarge, id("callback"), id("error")});
        if (!m_gate.is_front_end(location)) {
            admitted.error().reason = bridge::Refusal::NotLocal;
        }
    } else {
        GCharPtr text(jsc_value_to_json(message.get(), 0));
        if (!text) {
            return;
        }
        admitted = m_gate.admit(location, text.get());
    }
    if (!admitted) {
        // A refusal is answered only where the sender is a front-end document, whose bridge
        // forwards only what its own isolation frame posted; anything else hears nothing.
        const auto& refused = admitted.error();
        if (refused.answerable()) {
            send_answer(
                *refused.callback, *refused.error,
                bridge::Answer{false, bridge::encode_string(bridge::refusal_text(refused.reason)), {}});
        }
        return;
    }
    const auto callback = admitted->callback;
    const auto error = admitted->error;
    bridge::Responder responder([send_answer, callback, error](bridge::Answer answer) {
        send_answer(callback, error, std::move(answer));
    });
    m_app.handle_page_call(*this, location,
                           bridge::Call{std::move(admitted->cmd), std::move(admitted->payload),
                                        std::move(responder), m_app.handle()});
}

} // namespace tessalune::shell
