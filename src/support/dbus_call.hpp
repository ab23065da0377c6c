#pragma once

#include "support/gobject_ptr.hpp"

#include <expected>
#include <gio/gio.h>

namespace tessalune {

// Finishes a call made with g_dbus_connection_call: its reply, or the error that ended it,
// which is never null.
inline std::expected<GVariantPtr, GErrorPtr> finish_dbus_call(GObject* source, GAsyncResult* result) {
    GError* raw_error = nullptr;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    if (!reply) {
        return std::unexpected(
            GErrorPtr(raw_error != nullptr ? raw_error
                                           : g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "no reply")));
    }
    return reply;
}

// The GAsyncReadyCallback of a call whose answer nothing waits for: a failure is logged once as
// a Warn line naming the call (`what`, the user data: a static text such as "withdraw a
// notification") and dropped.
void log_dbus_failure(GObject* source, GAsyncResult* result, gpointer what);

} // namespace tessalune
