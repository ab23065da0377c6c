// The page's permission requests in one unit: the queries, the requests and the one modal
// question at a time share one State that the engine's callbacks reach through weak references.
// The page's web notifications live with the other notifications
// (services/notification/web_notifications.*), the front end's announcements of its clipboard
// reads in shell/clipboard_announcement.*.
#include "shell/page_permissions.hpp"

#include "shell/clipboard_announcement.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/url.hpp"
#include "support/weak_user_data.hpp"

#include <fmt/format.h>

namespace tessalune::shell {

using tab::PermissionDecision;
using tab::PermissionKind;

struct PagePermissions::State {
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<GtkWindow> window;
    std::string front_end_origin;
    // The user's answers, for the rest of the run.
    std::map<PermissionKind, bool> answers;
    std::set<std::pair<PermissionKind, PermissionDecision>> logged;
    // Requests waiting for the question on screen.
    std::deque<GObjectPtr<WebKitPermissionRequest>> waiting;
    GtkWidget* dialog = nullptr;
    std::unique_ptr<ClipboardAnnouncement> clipboard;
};

namespace {

using State = PagePermissions::State;

std::string_view decision_text(PermissionDecision decision) {
    switch (decision) {
    case PermissionDecision::Allow:
        return "allowed";
    case PermissionDecision::Deny:
        return "denied";
    case PermissionDecision::Ask:
        return "asks the user";
    }
    return "denied";
}

PermissionDecision decide(State& state, std::string_view origin, PermissionKind kind) {
    const auto answer = state.answers.find(kind);
    const auto decision = tab::decide_permission(tab::PermissionQuery{
        .origin = origin,
        .front_end_origin = state.front_end_origin,
        .kind = kind,
        .window_active = state.window && gtk_window_is_active(state.window.get()),
        .user_answer = answer != state.answers.end() ? std::optional(answer->second) : std::nullopt,
    });
    if (state.logged.emplace(kind, decision).second) {
        logging::info(logging::Target::Desktop,
                      fmt::format("Permission for {} from {}: {}", tab::permission_kind_name(kind),
                                  origin.empty() ? std::string_view("another origin") : origin,
                                  decision_text(decision)));
    }
    return decision;
}

// The kinds one request asks for. The engine names no origin on requests: they come from the
// main frame's document (the front end) or from a frame the engine let ask on its behalf.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media)) {
            return {PermissionKind::ScreenCapture};
        }
        std::vector<PermissionKind> kinds;
        if (webkit_user_media_permission_is_for_audio_device(media)) {
            kinds.push_back(PermissionKind::Microphone);
        }
        if (webkit_user_media_permission_is_for_video_device(media)) {
            kinds.push_back(PermissionKind::Camera);
        }
        return kinds;
    }
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
        return {PermissionKind::ClipboardRead};
    }
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
        return {PermissionKind::Geolocation};
    }
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        return {PermissionKind::Notifications};
    }
    return {PermissionKind::Other};
}

std::string main_document_origin(State& state) {
    const char* uri = webkit_web_view_get_uri(state.view.get());
    return origin_of(uri != nullptr ? uri : "");
}

std::string request_origin(State& state, WebKitPermissionRequest* request) {
    // The front end holds notifications from the start, so a notification request that still
    // reaches the shell comes from some other origin.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
        return {};
    }
    // The engine asks about a clipboard read from any frame in the main document's name. Only
    // a read that the front end's top document announced is its own; any other comes from a
    // frame and is judged as another origin's.
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && !state.clipboard->take()) {
        return {};
    }
    return main_document_origin(state);
}

// The question for the devices asked for, each a whole sentence for translators. Screen
// capture is always asked alone.
std::string device_question(const std::vector<PermissionKind>& kinds) {
    const auto has = [&](PermissionKind kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    if (has(PermissionKind::Microphone) && has(PermissionKind::Camera)) {
        return i18n::tr("Allow Tessalune to use your microphone and camera?");
    }
    if (has(PermissionKind::Microphone)) {
        return i18n::tr("Allow Tessalune to use your microphone?");
    }
    if (has(PermissionKind::Camera)) {
        return i18n::tr("Allow Tessalune to use your camera?");
    }
    if (has(PermissionKind::ScreenCapture)) {
        return i18n::tr("Allow Tessalune to use your screen?");
    }
    return i18n::tr("Allow Tessalune to use your devices?");
}

void handle(const std::shared_ptr<State>& state, WebKitPermissionRequest* request);

// A question on screen and the request it answers.
struct Asked {
    std::weak_ptr<State> state;
    GObjectPtr<WebKitPermissionRequest> request;
    std::vector<PermissionKind> kinds;
};

void on_answer(GtkDialog* dialog, gint response, gpointer data) {
    guard_callback("A permission answer", [&] {
        auto* asked = static_cast<Asked*>(data);
        const bool allowed = response == GTK_RESPONSE_ACCEPT;
        auto shared = asked->state.lock();
        auto request = retain(asked->request.get());
        const auto kinds = asked->kinds;
        // Frees `asked` with the handler.
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (!shared) {
            webkit_permission_request_deny(request.get());
            return;
        }
        shared->dialog = nullptr;
        for (const auto kind : kinds) {
            shared->answers[kind] = allowed;
        }
        handle(shared, request.get());
        // The waiting requests, decided again now that the answer is known.
        auto waiting = std::exchange(shared->waiting, {});
        for (auto& next : waiting) {
            if (shared->dialog != nullptr) {
                shared->waiting.push_back(std::move(next));
                continue;
            }
            handle(shared, next.get());
        }
    });
}

void ask(const std::shared_ptr<State>& state, WebKitPermissionRequest* request,
         const std::vector<PermissionKind>& kinds) {
    const auto question = device_question(kinds);
    auto* dialog = gtk_message_dialog_new(
        state->window.get(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), i18n::tr("_Deny"), GTK_RESPONSE_REJECT, i18n::tr("_Allow"),
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    state->dialog = dialog;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_answer), new Asked{state, retain(request), kinds},
        [](gpointer data, GClosure*) { delete static_cast<Asked*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
}

void handle(const std::shared_ptr<State>& state, WebKitPermissionRequest* request) {
    const auto kinds = kinds_of(request);
    const auto origin = request_origin(*state, request);
    auto decision = PermissionDecision::Allow;
    for (const auto kind : kinds) {
        const auto one = decide(*state, origin, kind);
        if (one == PermissionDecision::Deny) {
            decision = PermissionDecision::Deny;
            break;
        }
        if (one == PermissionDecision::Ask) {
            decision = PermissionDecision::Ask;
        }
    }
    if (kinds.empty()) {
        decision = PermissionDecision::Deny;
    }
    switch (decision) {
    case PermissionDecision::Allow:
        webkit_permission_request_allow(request);
        return;
    case PermissionDecision::Deny:
        webkit_permission_request_deny(request);
        return;
    case PermissionDecision::Ask:
        // One question at a time: a page that keeps asking waits for the answer.
        if (state->dialog != nullptr) {
            state->waiting.push_back(retain(request));
            return;
        }
        ask(state, request, kinds);
        return;
    }
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    return guard_callback("A permission request", gboolean{TRUE}, [&]() -> gboolean {
        auto state = peek_weak_user_data<State>(data);
        if (!state) {
            webkit_permission_request_deny(request);
            return TRUE;
        }
        handle(state, request);
        return TRUE;
    });
}

gboolean on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
    return guard_callback("A permission query", gboolean{FALSE}, [&]() -> gboolean {
        auto state = peek_weak_user_data<State>(data);
        if (!state) {
            return FALSE;
        }
        auto* security_origin = webkit_permission_state_query_get_security_origin(query);
        GCharPtr text(security_origin != nullptr ? webkit_security_origin_to_string(security_origin)
                                                 : nullptr);
        const auto origin = origin_of(text ? text.get() : "");
        const auto kind = tab::permission_kind_from_name(webkit_permission_state_query_get_name(query));
        switch (decide(*state, origin, kind)) {
        case PermissionDecision::Allow:
            webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_GRANTED);
            break;
        case PermissionDecision::Deny:
            webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_DENIED);
            break;
        case PermissionDecision::Ask:
            webkit_permission_state_query_finish(query, WEBKIT_PERMISSION_STATE_PROMPT);
            break;
        }
        return TRUE;
    });
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
    guard_callback("The notification permissions", [&] {
        auto* origin = webkit_security_origin_new_for_uri(static_cast<std::string*>(data)->c_str());
        GList* allowed = g_list_append(nullptr, origin);
        webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
        g_list_free(allowed);
        webkit_security_origin_unref(origin);
    });
}

} // namespace

void grant_front_end_notifications(WebKitWebContext* context, const std::string& front_end_url) {
    // The engine asks for the initial permissions whenever it starts a web process, and takes
    // them only from inside this signal.
    g_signal_connect_data(
        context, "initialize-notification-permissions", G_CALLBACK(on_initialize_notification_permissions),
        new std::string(front_end_url),
        [](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, GConnectFlags{});
}

PagePermissions::PagePermissions(WebKitWebView* view, GtkWindow* window, std::string front_end_url)
    : m_state(std::make_shared<State>()) {
    m_state->view = retain(view);
    m_state->window = retain(window);
    m_state->front_end_origin = origin_of(front_end_url);
    m_state->clipboard = std::make_unique<ClipboardAnnouncement>(view, front_end_url);
    const auto connect = [&](const char* signal, GCallback callback) {
        m_signals.emplace_back(view,
                               g_signal_connect_data(view, signal, callback, new_weak_user_data(m_state),
                                                     free_weak_closure_data<State>, GConnectFlags{}));
    };
    connect("permission-request", G_CALLBACK(on_permission_request));
    connect("query-permission-state", G_CALLBACK(on_query_permission_state));
}

PagePermissions::~PagePermissions() {
    for (auto& waiting : m_state->waiting) {
        webkit_permission_request_deny(waiting.get());
    }
    m_state->waiting.clear();
    if (m_state->dialog != nullptr) {
        gtk_widget_destroy(m_state->dialog);
        m_state->dialog = nullptr;
    }
}

} // namespace tessalune::shell
