/*
 * Serves two benchmark operations straight from a WebKit script message, without the command
 * dispatcher. Installation does nothing unless the environment asks for it; otherwise it connects
 * on_message to the window's content manager and injects the script that talks to it. Each message
 * is then read property by property, and the reply goes back through the same message's reply
 * object. The "emit" operation sends its events through the application, so they take the ordinary
 * event path to the pages.
 */
#include "shell/bench_hook.hpp"

#include "assets/assets.hpp"
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <cstring>
#include <memory>

namespace tessalune::shell {

namespace {

// A property that is missing or not a string reads as empty, so a message without a usable "op"
// ends at the "unknown op" reply.
std::string string_property(JSCValue* object, const char* name) {
    std::unique_ptr<JSCValue, decltype(&g_object_unref)> property(jsc_value_object_get_property(object, name),
                                                                  g_object_unref);
    if (!jsc_value_is_string(property.get())) {
        return {};
    }
    std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(property.get()), g_free);
    return text.get();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
    guard_callback("bench hook message", [&] {
        auto& app = *static_cast<Application*>(data);
        const auto op = string_property(message, "op");
        if (op == "echo") {
            std::unique_ptr<JSCValue, decltype(&g_object_unref)> payload(
                jsc_value_object_get_property(message, "data"), g_object_unref);
            webkit_script_message_reply_return_value(reply, payload.get());
            return;
        }
        if (op == "emit") {
            std::unique_ptr<JSCValue, decltype(&g_object_unref)> count_value(
                jsc_value_object_get_property(message, "count"), g_object_unref);
            const auto count = jsc_value_to_int32(count_value.get());
            const auto name = string_property(message, "name");
            // A count of 3 emits {i: 0}, {i: 1} and {i: 2} and then answers 3; with zero or a
            // negative count nothing is emitted and the count is still answered.
            for (std::int32_t i = 0; i < count; ++i) {
                app.emit(name, Json{{"i", i}});
            }
            std::unique_ptr<JSCValue, decltype(&g_object_unref)> answer(
                jsc_value_new_number(jsc_value_get_context(message), count), g_object_unref);
            webkit_script_message_reply_return_value(reply, answer.get());
            return;
        }
        webkit_script_message_reply_return_error_message(reply, "unknown op");
    });
    // TRUE tells WebKit that the reply is dealt with here, so each path above has to answer.
    return TRUE;
}

} // namespace

void install_bench_hook(Application& app, Window& window) {
    const char* wanted = g_getenv("TESSALUNE_BENCH_HOOK");
    if (wanted == nullptr || std::strcmp(wanted, "1") != 0) {
        return;
    }
    auto* manager = webkit_web_view_get_user_content_manager(window.web_view());
    // Connected before the handler is registered, so that no message can arrive without a
    // listener. The application is passed as a bare pointer and must outlive the connection.
    g_signal_connect(manager, "script-message-with-reply-received::tessalune-bench", G_CALLBACK(on_message),
                     &app);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "tessalune-bench",
                                                                           kBridgeWorld);
    // The script has to run in the world the handler is registered in, since the handler is
    // visible only there.
    auto* script = webkit_user_script_new_for_world(
        std::string(assets::script("bench_hook")).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager holds its own reference to the script by now.
    webkit_user_script_unref(script);
    logging::warn(logging::Target::Desktop, "Benchmark hook installed (TESSALUNE_BENCH_HOOK=1)");
}

} // namespace tessalune::shell
