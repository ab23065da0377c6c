/*
 * Finishes D-Bus calls whose reply is not used, freeing the reply or the error, and logs failures
 * inside a guard because GLib's C code is the caller.
 */
#include "support/dbus_call.hpp"

#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <fmt/format.h>

namespace tessalune {

void log_dbus_failure(GObject* source, GAsyncResult* result, gpointer what) {
    auto answer = finish_dbus_call(source, result);
    guard_callback("A D-Bus call's answer", [&] {
        if (!answer) {
            logging::warn(
                logging::Target::Desktop,
                fmt::format("Could not {}: {}", static_cast<const char*>(what), answer.error()->message));
        }
    });
}

} // namespace tessalune
