/*
 * Asks the desktop portal for a file dialog over the session bus, and gives the request to the
 * caller's fallback when no portal can take it. Control passes through two asynchronous waits:
 * choose_with_portal waits for the bus, then on_chooser_bus hands the connection to
 * ask_file_chooser, whose portal request answers in a callback. The FileRequest is moved along at
 * each step, so one holder at a time can answer it or give it away.
 */
#include "services/dialog/portal_chooser.hpp"

#include "services/dialog/dialog_parent.hpp"
#include "support/callback_guard.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/portal_request.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>

namespace tessalune::services {

namespace {

constexpr const char* kFileChooserInterface = "org.freedesktop.portal.FileChooser";

GVariant* portal_filters(const std::vector<bridge::FileFilter>& filters) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const auto& filter : filters) {
        GVariantBuilder patterns;
        g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
        for (const auto& extension : filter.extensions) {
            // The 0 marks the string as a glob pattern rather than a MIME type, so "png" goes in
            // as (0, "*.[pP][nN][gG]").
            g_variant_builder_add(&patterns, "(us)", 0U, extension_pattern(extension).c_str());
        }
        // Passing the inner builder for an array ends it and takes its contents, so patterns needs
        // no end or clear call of its own.
        g_variant_builder_add(&list, "(sa(us))", filter.name.c_str(), &patterns);
    }
    return g_variant_builder_end(&list);
}

// OpenFile's or SaveFile's parameters (parent window, title, options), floating.
GVariant* chooser_parameters(const FileRequest& request, const std::string& token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The portal forms the request object's path from this token, so Request::start must be given
    // the same one.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    // These two options belong to OpenFile; SaveFile has no use for them.
    if (!request.save) {
        g_variant_builder_add(&options, "{sv}", "multiple",
                              g_variant_new_boolean(request.count == bridge::PickCount::Many));
        g_variant_builder_add(&options, "{sv}", "directory",
                              g_variant_new_boolean(request.target == bridge::PickTarget::Directory));
    }
    if (!request.filters.empty()) {
        g_variant_builder_add(&options, "{sv}", "filters", portal_filters(request.filters));
    }
    // The folder travels as a byte string because a path need not be valid UTF-8, whereas the name
    // below is an ordinary D-Bus string.
    if (request.start_directory) {
        g_variant_builder_add(&options, "{sv}", "current_folder",
                              g_variant_new_bytestring(request.start_directory->c_str()));
    }
    if (request.file_name) {
        g_variant_builder_add(&options, "{sv}", "current_name",
                              g_variant_new_string(request.file_name->c_str()));
    }
    const auto parent = portal_parent_handle();
    // The title is a fixed parameter and not an option, so a missing one is sent as an empty
    // string.
    return g_variant_new("(ssa{sv})", parent.c_str(), request.title.value_or("").c_str(), &options);
}

// The Response's chosen URIs: none unless the user chose (0).
std::vector<bridge::ChosenItem> chosen_uris(const portal::Response& response) {
    std::vector<bridge::ChosenItem> items;
    const gchar** uris = nullptr;
    // "^a&s" allocates only the array; its strings point into the results variant. They are
    // therefore read while response holds it, and a plain g_free of the array is enough.
    if (response.code == 0 && g_variant_lookup(response.results.get(), "uris", "^a&s", &uris)) {
        for (auto** uri = uris; *uri != nullptr; ++uri) {
            items.emplace_back(bridge::ChosenUri{*uri});
        }
        g_free(uris);
    }
    return items;
}

void ask_file_chooser(GDBusConnection* bus, FileRequest request, NotTakenFn not_taken) {
    const auto token = portal::unique_token("file_chooser");
    // Parameters and method are worked out ahead of the call, because the callback's capture moves
    // request away and the order in which arguments are evaluated is not fixed.
    GVariant* parameters = chooser_parameters(request, token);
    const char* method = request.save ? "SaveFile" : "OpenFile";
    // The no-auto-start flag keeps this call from launching a portal service that is not already
    // running.
    portal::Request::start(
        bus, kFileChooserInterface, method, parameters, token,
        [request = std::move(request), not_taken = std::move(not_taken)](portal::Answer answer) mutable {
            if (!answer && answer.error().portal_missing) {
                // No portal on this desktop: the toolkit's own dialog shows instead.
                not_taken(std::move(request));
                return;
            }
            if (!answer) {
                // A portal that is there but failed is not replaced by a dialog of our own,
                // which inside a sandbox would show what the portal is there to guard; the
                // page hears a cancel, the log why.
                logging::warn(logging::Target::Desktop,
                              fmt::format("The file chooser portal failed: {}", answer.error().message));
                request.done({});
                return;
            }
            request.done(chosen_uris(*answer));
        },
        G_DBUS_CALL_FLAGS_NO_AUTO_START);
}

// Carries the request and its fallback across the wait for the bus: choose_with_portal allocates
// it, on_chooser_bus takes it back.
struct BusWait {
    FileRequest request;
    NotTakenFn not_taken;
};

void on_chooser_bus(GObject*, GAsyncResult* result, gpointer data) {
    // Taken into ownership first, so that it is freed on every way out of the callback.
    const std::unique_ptr<BusWait> wait(static_cast<BusWait*>(data));
    GError* raw_error = nullptr;
    const auto bus = adopt(g_bus_get_finish(result, &raw_error));
    // Held only so that it is freed; without a bus the fallback runs, whatever the cause.
    const GErrorPtr error(raw_error);
    guard_callback("Reaching the file chooser portal", [&] {
        if (!bus) {
            wait->not_taken(std::move(wait->request));
            return;
        }
        ask_file_chooser(bus.get(), std::move(wait->request), std::move(wait->not_taken));
    });
}

} // namespace

void choose_with_portal(FileRequest request, NotTakenFn not_taken) {
    // g_bus_get calls back on failure as well as on success, so the BusWait made here is reclaimed
    // either way.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_chooser_bus,
              new BusWait{std::move(request), std::move(not_taken)});
}

} // namespace tessalune::services
