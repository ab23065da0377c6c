#include "shell/window.hpp"

#include "bridge/encode.hpp"
#include "bridge/isolation_message.hpp"
#include "bridge/permissions.hpp"
#include "shell/application.hpp"
#include "shell/assets.hpp"
#include "shell/rendering.hpp"
#include "shell/window_icon.hpp"
#include "support/callback_guard.hpp"

#include <fmt/format.h>
#include <jsc/jsc.h>

namespace tessalune::shell {

namespace {

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) {
        c = static_cast<char>(g_ascii_tolower(c));
    }
    return scheme;
}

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
        Application::run_on_main([reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
};

} // namespace

Window::Window(Application& app, const config::WindowConfig& config, WebKitWebContext* web_context)
    : m_app(app), m_config(config), m_content(adopt(webkit_user_content_manager_new())) {

    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", m_content.get(), nullptr));
    auto* settings = webkit_web_view_get_settings(m_web_view);
    webkit_settings_set_enable_javascript(settings, m_config.javascript);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (!rendering_choice().accelerated) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (g_getenv("TESSALUNE_CONSOLE_TO_STDOUT") != nullptr) {
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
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

    m_signals.emplace_back(m_window, g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this));
    m_signals.emplace_back(m_window, g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this));
    m_signals.emplace_back(m_window,
                           g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this));
    m_signals.emplace_back(
        m_window, g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this));
    m_signals.emplace_back(m_web_view,
                           g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this));
    m_signals.emplace_back(m_web_view, g_signal_connect(m_web_view, "create", G_CALLBACK(on_create), this));

    m_state.width = m_config.width;
    m_state.height = m_config.height;
    m_state.decorated = m_config.decorations;
    m_state.visible = m_config.visible;
    install_channel();
}

Window::~Window() {
    m_signals.clear();
    if (m_window != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

void Window::install_channel() {
    add_document_start_script(assets::script("page_api"));
    auto* bridge = webkit_user_script_new_for_world(
        std::string(assets::script("bridge_world")).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(m_content.get(), bridge);
    webkit_user_script_unref(bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(m_content.get(), kMessageHandler,
                                                                           kBridgeWorld);
    m_signals.emplace_back(m_content.get(),
                           g_signal_connect(m_content.get(), "script-message-with-reply-received::tessalune",
                                            G_CALLBACK(on_script_message), this));
}

void Window::add_document_start_script(std::string_view source) {
    auto* script = webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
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
    auto& window = *static_cast<Window*>(self);
    window.m_state.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window.m_state.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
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
    std::string script = "window.__TESSALUNE__&&window.__TESSALUNE__.__emit(";
    script += bridge::encode_string(event);
    script += ',';
    // Text that is not valid UTF-8 is carried with replacement characters instead of failing
    // the emission.
    script += payload.dump(-1, ' ', false, Json::error_handler_t::replace);
    script += ");";
    if (!m_committed) {
        m_pending_events.push_back(std::move(script));
        return;
    }
    evaluate_script(script);
}

void Window::flush_events() {
    while (m_committed && !m_pending_events.empty()) {
        auto script = std::move(m_pending_events.front());
        m_pending_events.pop_front();
        evaluate_script(script);
    }
}

bool Window::is_local(std::string_view uri) const {
    return bridge::is_local_content(
        uri, bridge::LocalOrigins{m_app.context().config->isolation_scheme, m_config.url});
}

void Window::open_externally(const std::string& uri) {
    const auto scheme = scheme_of(uri);
    if (scheme != "http" && scheme != "https" && scheme != "mailto") {
        return;
    }
    gtk_show_uri_on_window(m_window, uri.c_str(), GDK_CURRENT_TIME, nullptr);
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    return guard_callback("The close request", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        return window.m_app.on_close_requested(window) ? TRUE : FALSE;
    });
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto& window = *static_cast<Window*>(self);
    window.m_signals.clear();
    window.m_window = nullptr;
    window.m_app.forget_window(window.label());
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    guard_callback("A load change", [&] {
        auto& window = *static_cast<Window*>(self);
        switch (event) {
        case WEBKIT_LOAD_STARTED:
            window.m_committed = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            window.m_committed = true;
            window.m_seen_ivs.clear();
            window.m_iv_order.clear();
            window.flush_events();
            break;
        default:
            break;
        }
    });
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    return guard_callback("A navigation decision", gboolean{FALSE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            // New windows and target=_blank links never open inside the shell.
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            window.open_externally(uri);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Schemes without a document of their own are handed to the desktop or dropped here;
            // documents are judged when their response arrives, where the main frame is known.
            const auto scheme = scheme_of(uri);
            if (scheme == "mailto") {
                webkit_policy_decision_ignore(decision);
                window.open_externally(uri);
                return TRUE;
            }
            if (scheme == "file") {
                // A dropped file never turns the window into a file viewer.
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            std::string uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision));
            if (window.is_local(uri)) {
                return FALSE;
            }
            // The main window stays on the front end; anything else goes to the user's browser.
            webkit_policy_decision_ignore(decision);
            window.open_externally(uri);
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

bool Window::remember_iv(const std::vector<std::uint8_t>& iv) {
    auto [it, inserted] = m_seen_ivs.insert(iv);
    if (!inserted) {
        return false;
    }
    m_iv_order.push_back(it);
    if (m_iv_order.size() > kRememberedIvs) {
        m_seen_ivs.erase(m_iv_order.front());
        m_iv_order.pop_front();
    }
    return true;
}

gboolean Window::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
    return guard_callback("A page message", gboolean{TRUE}, [&]() -> gboolean {
        auto& window = *static_cast<Window*>(self);
        // Refusals leave the reply unanswered: the bridge then receives undefined and the page's
        // call stays pending, telling a hostile page nothing.
        const auto uri = window.current_uri();
        if (!window.is_local(uri)) {
            return TRUE;
        }
        GCharPtr text(jsc_value_to_json(value, 0));
        if (!text) {
            return TRUE;
        }
        auto envelope = Json::parse(text.get(), nullptr, false);
        if (!envelope.is_object() || !envelope.contains("message")) {
            return TRUE;
        }
        auto message = bridge::parse_isolation_message(envelope["message"]);
        if (!message) {
            return TRUE;
        }
        auto payload = bridge::open_isolation_payload(*message, window.m_app.context().isolation_key);
        if (!payload) {
            return TRUE;
        }
        if (!window.remember_iv(message->iv)) {
            return TRUE;
        }

        auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
        const auto callback = message->callback;
        const auto error = message->error;
        bridge::Responder responder([pending, callback, error](bridge::Answer answer) {
            auto reply_text = fmt::format(R"({{"callback":{},"error":{},"ok":{},"value":{}}})", callback,
                                          error, answer.ok ? "true" : "false", answer.json);
            Application::run_on_main([pending, reply_text = std::move(reply_text)] {
                auto* reply_value = jsc_value_new_string(pending->context, reply_text.c_str());
                webkit_script_message_reply_return_value(pending->reply, reply_value);
                g_object_unref(reply_value);
            });
        });
        window.m_app.handle_page_call(window, uri,
                                      bridge::Call{std::move(message->cmd), std::move(*payload),
                                                   std::move(responder), window.m_app.handle()});
        return TRUE;
    });
}

} // namespace tessalune::shell
