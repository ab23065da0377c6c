/*
 * Brings up the folder of a file through a chain of asynchronous steps that starts at
 * show_in_folder and continues in on_bus. One heap-allocated Reveal travels along as the user data
 * of each D-Bus call. The callback of such a call takes it straight back into a unique_ptr, then
 * either hands it to the next call or lets it be freed. A D-Bus step that works ends the chain;
 * one that fails notes why and starts the next.
 */
#include "services/shell_open/folder_reveal.hpp"

#include "services/shell_open/desktop_url_opener.hpp"
#include "support/callback_guard.hpp"
#include "support/dbus_call.hpp"
#include "support/file_descriptor.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"
#include "support/portal_request.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gunixfdlist.h>
#include <memory>
#include <optional>
#include <string>

namespace tessalune::services {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOpenUriInterface = "org.freedesktop.portal.OpenURI";
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// What the later steps still need. bus stays null until on_bus fills it, and keeping it here holds
// a reference to the connection while a call is pending.
struct Reveal {
    fs::path file;
    GObjectPtr<GDBusConnection> bus;
};

std::string file_uri(const fs::path& path) {
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : std::string();
}

void note_step_failed(std::string_view step, std::string_view why) {
    logging::info(logging::Target::Desktop, fmt::format("Show in folder: {} did not answer ({})", step, why));
}

// The last step: the folder itself, in the desktop's handler for folders.
void open_folder(const fs::path& file) {
    const auto folder = file.parent_path();
    DesktopUrlOpener().open(file_uri(folder), [folder](std::optional<std::string> error) {
        if (error) {
            logging::warn(logging::Target::Desktop,
                          fmt::format("Cannot show the folder {}: {}", folder.string(), *error));
        }
    });
}

void on_shown_by_file_manager(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a file in its folder", [&] {
        if (const auto reply = finish_dbus_call(source, result); !reply) {
            note_step_failed("the file manager", reply.error()->message);
            open_folder(reveal->file);
        }
    });
}

void show_with_file_manager(std::unique_ptr<Reveal> reveal) {
    const auto uri = file_uri(reveal->file);
    // GLib reads "(^ass)" as a null-terminated array of C strings followed by one string, and
    // copies them, so uri and items need not outlive this function.
    const char* items[] = {uri.c_str(), nullptr};
    // Fetched first because the argument list below also calls reveal.release(), and arguments
    // have no fixed order of evaluation: reveal could already be null there.
    auto* bus = reveal->bus.get();
    g_dbus_connection_call(bus, kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
                           g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_shown_by_file_manager, reveal.release());
}

void on_shown_by_portal(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a file in its folder", [&] {
        GError* raw_error = nullptr;
        const GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                                nullptr, result, &raw_error));
        const GErrorPtr error(raw_error);
        // A reply means that the portal took the request; the object path in it is not looked at.
        if (reply) {
            return;
        }
        note_step_failed("the desktop portal", error ? error->message : "no reply");
        show_with_file_manager(std::move(reveal));
    });
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
    guard_callback("Showing a file in its folder", [&] {
        GError* raw_error = nullptr;
        reveal->bus.reset(g_bus_get_finish(result, &raw_error));
        const GErrorPtr error(raw_error);
        if (!reveal->bus) {
            note_step_failed("the session bus", error ? error->message : "none");
            open_folder(reveal->file);
            return;
        }
        // O_PATH gives a handle to the file without needing permission to read its contents.
        FileDescriptor fd(::open(reveal->file.c_str(), O_PATH | O_CLOEXEC));
        if (!fd) {
            note_step_failed("the desktop portal", "the file cannot be opened");
            show_with_file_manager(std::move(reveal));
            return;
        }
        // Ownership leaves fd here, since its destructor would otherwise close a descriptor that
        // the list closes too. The "h" value sent below is 0 because it is an index into this
        // list, not the descriptor's number.
        const int raw_fd = fd.release();
        auto fds = adopt(g_unix_fd_list_new_from_array(&raw_fd, 1)); // takes the descriptor over
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        auto* bus = reveal->bus.get();
        // Not started for us: only a portal the desktop already runs is used.
        g_dbus_connection_call_with_unix_fd_list(
            bus, portal::kPortalName, portal::kPortalPath, kOpenUriInterface, "OpenDirectory",
            g_variant_new("(sha{sv})", "", 0, &options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, fds.get(), nullptr, on_shown_by_portal, reveal.release());
    });
}

} // namespace

void show_in_folder(const fs::path& file) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Reveal{file, nullptr});
}

} // namespace tessalune::services
