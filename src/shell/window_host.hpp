#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/call.hpp"
#include "services/notification/notifications.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace tessalune::shell {

class Window;

// What a window needs from the program around it, and nothing more: where its admitted page
// calls go, who decides on a close request, who hears that it is gone, and who shows the
// Preferences. The application is one; a test may be another. UI thread only.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // A call that came through the window's page channel, after decryption and the origin
    // check, with the location of the document that sent it.
    virtual void handle_page_call(Window& window, std::string location, bridge::Call call) = 0;
    // The user asks to close the window; true keeps it open.
    virtual bool on_close_requested(Window& window) = 0;
    // The window's GTK window is gone; the object is released later, off the signal's stack.
    virtual void forget_window(std::string_view label) = 0;
    // Ctrl+, in the window.
    virtual void present_preferences() = 0;
    // A front-end document has committed in the window: events emitted from now on reach it.
    virtual void front_end_committed(Window& /*window*/) {}
};

// The shared pieces a window is made with.
struct WindowParts {
    GtkApplication* gtk_application = nullptr;
    WebKitWebContext* web_context = nullptr;
    // The product's name, as the offline page says it.
    std::string product_name;
    // The any-thread handle that admitted calls carry.
    std::shared_ptr<bridge::AppHandle> app;
    // The notification home the page's web notifications go through.
    std::shared_ptr<services::Notifications> notifications;
};

} // namespace tessalune::shell
