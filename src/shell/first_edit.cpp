/*
 * Runs a callback once, when a script injected into the page posts its first message.
 * on_first_edit injects the script, connects the signal and registers the message handler;
 * on_first_edit_message undoes all three, then calls the work. The FirstEditWait on the heap ties
 * the two together and belongs to the signal connection, so it is also freed when the content
 * manager goes before any message came.
 */
#include "shell/first_edit.hpp"

#include "assets/assets.hpp"
#include "shell/page_channel.hpp"
#include "shell/window.hpp"
#include "support/callback_guard.hpp"

#include <string>

namespace tessalune::shell {

namespace {

constexpr const char* kFirstEditHandler = "tessaluneFirstEdit";

// What waits for the first edit; released with the signal handler.
struct FirstEditWait {
    std::move_only_function<void()> work;
    // Holds the reference from its creation until the connection's destroy function runs, so the
    // pointer still names the script to remove.
    WebKitUserScript* script = nullptr;
    gulong handler = 0;
};

void on_first_edit_message(WebKitUserContentManager* content, WebKitJavascriptResult*, gpointer data) {
    guard_callback("The first edit in the page", [&] {
        auto& waiting = *static_cast<FirstEditWait*>(data);
        // Once is enough: later documents get neither the handler nor the script, and the data
        // goes with the handler after this call returns.
        auto work = std::move(waiting.work);
        // The script and handler go before the work runs, so nothing the work does can trigger it
        // a second time.
        webkit_user_content_manager_remove_script(content, waiting.script);
        webkit_user_content_manager_unregister_script_message_handler_in_world(content, kFirstEditHandler,
                                                                               kBridgeWorld);
        g_signal_handler_disconnect(content, waiting.handler);
        if (work) {
            work();
        }
    });
}

} // namespace

// The script starts with the next document loaded in the view; one already loaded does not get it.
void on_first_edit(Window& window, std::move_only_function<void()> work) {
    auto* content = webkit_web_view_get_user_content_manager(window.web_view());
    const std::string source(assets::script("first_edit"));
    auto* waiting = new FirstEditWait{
        std::move(work), webkit_user_script_new_for_world(
                             source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr)};
    webkit_user_content_manager_add_script(content, waiting->script);
    waiting->handler = g_signal_connect_data(
        content, (std::string("script-message-received::") + kFirstEditHandler).c_str(),
        G_CALLBACK(on_first_edit_message), waiting,
        [](gpointer data, GClosure*) {
            auto* done = static_cast<FirstEditWait*>(data);
            webkit_user_script_unref(done->script);
            delete done;
        },
        GConnectFlags{});
    // Registered only after the signal is connected, so no message can arrive without a listener.
    // Name and world must match those used to unregister.
    webkit_user_content_manager_register_script_message_handler_in_world(content, kFirstEditHandler,
                                                                         kBridgeWorld);
}

} // namespace tessalune::shell
