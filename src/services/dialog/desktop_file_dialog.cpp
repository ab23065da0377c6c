#include "services/dialog/desktop_file_dialog.hpp"

#include "support/dbus_subscription.hpp"
#include "support/gobject_ptr.hpp"
#include "support/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <memory>

namespace tessalune::services {

namespace {

using tessalune::GErrorPtr;
using tessalune::GObjectPtr;

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";
constexpr const char* kDefaultTitle = "Tessalune";

void log_callback_failure(std::string_view where, const std::exception& error) {
    logging::warn(logging::Target::Desktop, fmt::format("{}: {}", where, error.what()));
}

GtkWindow* parent_window() {
    auto* app = g_application_get_default();
    return app != nullptr && GTK_IS_APPLICATION(app) ? gtk_application_get_active_window(GTK_APPLICATION(app))
                                                     : nullptr;
}

// The portal's handle for our window: "x11:<xid>" on X11; empty elsewhere, which portals accept.
std::string portal_parent(GtkWindow* window) {
    if (window == nullptr) {
        return {};
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_X11
    if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
        return fmt::format("x11:{:x}", gdk_x11_window_get_xid(gdk));
    }
#endif
    return {};
}

// One file request, to the portal or to GTK, and its answer. Whatever happens, done runs
// exactly once: a request dropped without an answer (its dialog or the portal gone) cancels.
struct FileRequest {
    bool save = false;
    std::optional<std::string> title;
    std::optional<std::string> start_directory;
    std::optional<std::string> file_name;
    std::vector<bridge::FileFilter> filters;
    bridge::PickTarget target = bridge::PickTarget::Files;
    bridge::PickCount count = bridge::PickCount::One;
    bridge::FileDialog::ChosenFn done;

    GObjectPtr<GDBusConnection> connection;
    DBusSubscription subscription;
    std::string handle;

    FileRequest() = default;
    FileRequest(const FileRequest&) = delete;
    FileRequest& operator=(const FileRequest&) = delete;
    ~FileRequest() {
        unsubscribe();
        finish({});
    }

    void unsubscribe() { subscription.reset(); }

    void finish(std::vector<bridge::ChosenItem> items) {
        unsubscribe();
        if (done) {
            auto fn = std::exchange(done, nullptr);
            fn(std::move(items));
        }
    }
};

using RequestRef = std::shared_ptr<FileRequest>;

gpointer hold(const RequestRef& request) {
    return new RequestRef(request);
}
void release(gpointer data) {
    delete static_cast<RequestRef*>(data);
}
void release_closure(gpointer data, GClosure*) {
    release(data);
}
RequestRef take(gpointer data) {
    RequestRef request = std::move(*static_cast<RequestRef*>(data));
    release(data);
    return request;
}

void show_gtk_chooser(const RequestRef& request);

// The portal's Response signal: 0 with the chosen URIs; 1 (cancelled) or 2 (ended otherwise)
// is a cancel.
void on_portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    try {
        RequestRef request = *static_cast<RequestRef*>(data);
        std::vector<bridge::ChosenItem> items;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            const gchar** uris = nullptr;
            if (response == 0 && g_variant_lookup(results, "uris", "^a&s", &uris)) {
                for (auto** uri = uris; *uri != nullptr; ++uri) {
                    items.emplace_back(bridge::ChosenUri{*uri});
                }
                g_free(uris);
            }
            g_variant_unref(results);
        }
        request->finish(std::move(items));
    } catch (const std::exception& error) {
        log_callback_failure("file chooser response", error);
    }
}

void subscribe(const RequestRef& request, const std::string& handle) {
    request->unsubscribe();
    request->handle = handle;
    request->subscription =
        DBusSubscription(request->connection.get(),
                         g_dbus_connection_signal_subscribe(
                             request->connection.get(), kPortalName, kRequest, "Response", handle.c_str(),
                             nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_response, hold(request), release));
}

void on_portal_call(GObject* source, GAsyncResult* result, gpointer data) {
    try {
        RequestRef request = take(data);
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (reply == nullptr) {
            // No portal running, or one without a file chooser: GTK's own chooser answers.
            request->unsubscribe();
            show_gtk_chooser(request);
            return;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply, "(&o)", &handle);
        // Portals before version 0.9 choose the request path themselves.
        if (handle != nullptr && request->handle != handle && request->subscription) {
            subscribe(request, handle);
        }
        g_variant_unref(reply);
    } catch (const std::exception& error) {
        log_callback_failure("file chooser call", error);
    }
}

GVariant* portal_filters(const std::vector<bridge::FileFilter>& filters) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const auto& filter : filters) {
        GVariantBuilder patterns;
        g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
        for (const auto& extension : filter.extensions) {
            g_variant_builder_add(&patterns, "(us)", 0U, extension_pattern(extension).c_str());
        }
        g_variant_builder_add(&list, "(sa(us))", filter.name.c_str(), &patterns);
    }
    return g_variant_builder_end(&list);
}

void call_portal(const RequestRef& request) {
    static std::atomic<unsigned> next_token{0};
    std::string sender = g_dbus_connection_get_unique_name(request->connection.get());
    sender.erase(0, sender.starts_with(':') ? 1 : 0);
    std::ranges::replace(sender, '.', '_');
    const auto token = fmt::format("tessalune{}", next_token++);
    subscribe(request, fmt::format("{}/request/{}/{}", kPortalPath, sender, token));

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (!request->save) {
        g_variant_builder_add(&options, "{sv}", "multiple",
                              g_variant_new_boolean(request->count == bridge::PickCount::Many));
        g_variant_builder_add(&options, "{sv}", "directory",
                              g_variant_new_boolean(request->target == bridge::PickTarget::Directory));
    }
    if (!request->filters.empty()) {
        g_variant_builder_add(&options, "{sv}", "filters", portal_filters(request->filters));
    }
    if (request->start_directory) {
        g_variant_builder_add(&options, "{sv}", "current_folder",
                              g_variant_new_bytestring(request->start_directory->c_str()));
    }
    if (request->file_name) {
        g_variant_builder_add(&options, "{sv}", "current_name",
                              g_variant_new_string(request->file_name->c_str()));
    }
    const auto parent = portal_parent(parent_window());
    const auto title = request->title.value_or("");
    // Not started for us: a portal that is not already running is not the desktop's choice.
    g_dbus_connection_call(request->connection.get(), kPortalName, kPortalPath, kFileChooser,
                           request->save ? "SaveFile" : "OpenFile",
                           g_variant_new("(ssa{sv})", parent.c_str(), title.c_str(), &options),
                           G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           on_portal_call, hold(request));
}

void on_dialog_bus(GObject*, GAsyncResult* result, gpointer data) {
    try {
        RequestRef request = take(data);
        GError* raw_error = nullptr;
        request->connection.reset(g_bus_get_finish(result, &raw_error));
        GErrorPtr error(raw_error);
        if (!request->connection) {
            show_gtk_chooser(request);
            return;
        }
        call_portal(request);
    } catch (const std::exception& error) {
        log_callback_failure("file chooser", error);
    }
}

void on_gtk_response(GtkNativeDialog* native, gint response, gpointer data) {
    try {
        RequestRef request = *static_cast<RequestRef*>(data);
        std::vector<bridge::ChosenItem> items;
        if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
            for (GSList* node = files; node != nullptr; node = node->next) {
                auto* file = static_cast<GFile*>(node->data);
                if (char* path = g_file_get_path(file)) {
                    items.emplace_back(bridge::LocalPath{path});
                    g_free(path);
                } else if (char* uri = g_file_get_uri(file)) {
                    items.emplace_back(bridge::ChosenUri{uri});
                    g_free(uri);
                }
            }
            g_slist_free_full(files, g_object_unref);
        }
        request->finish(std::move(items));
    } catch (const std::exception& error) {
        log_callback_failure("file chooser response", error);
    }
    // The reference taken when the dialog was made; the signal holds its own while it runs.
    g_object_unref(native);
}

void show_gtk_chooser(const RequestRef& request) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (request->save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
    } else if (request->target == bridge::PickTarget::Directory) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    }
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request->title ? request->title->c_str() : nullptr, parent_window(), action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_select_multiple(chooser,
                                         !request->save && request->count == bridge::PickCount::Many);
    for (const auto& filter : request->filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        }
        // The chooser sinks the filter's floating reference.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (request->start_directory) {
        gtk_file_chooser_set_current_folder(chooser, request->start_directory->c_str());
    }
    if (request->save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request->file_name) {
            gtk_file_chooser_set_current_name(chooser, request->file_name->c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect_data(native, "response", G_CALLBACK(on_gtk_response), hold(request), release_closure,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void start(RequestRef request) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_dialog_bus, hold(request));
}

// A message dialog's answer; closing it any other way counts as not confirmed.
struct MessageAnswer {
    bridge::FileDialog::ConfirmFn done;
    ~MessageAnswer() { give(false); }
    void give(bool confirmed) {
        if (done) {
            auto fn = std::exchange(done, nullptr);
            fn(confirmed);
        }
    }
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    try {
        static_cast<MessageAnswer*>(data)->give(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    } catch (const std::exception& error) {
        log_callback_failure("message dialog", error);
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_message_answer(gpointer data, GClosure*) {
    delete static_cast<MessageAnswer*>(data);
}

} // namespace

std::string extension_pattern(std::string_view extension) {
    if (extension == "*") {
        return "*";
    }
    std::string pattern = "*.";
    for (const char c : extension) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte)) {
            pattern += fmt::format("[{}{}]", static_cast<char>(std::tolower(byte)),
                                   static_cast<char>(std::toupper(byte)));
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            // A literal in the pattern language.
            pattern += fmt::format("[{}]", c);
        } else {
            pattern.push_back(c);
        }
    }
    return pattern;
}

void DesktopFileDialog::open(bridge::OpenDialogOptions options, ChosenFn done) {
    auto request = std::make_shared<FileRequest>();
    request->title = std::move(options.title);
    request->start_directory = std::move(options.start_directory);
    request->filters = std::move(options.filters);
    request->target = options.target;
    request->count = options.count;
    request->done = std::move(done);
    start(std::move(request));
}

void DesktopFileDialog::save(bridge::SaveDialogOptions options, ChosenFn done) {
    auto request = std::make_shared<FileRequest>();
    request->save = true;
    request->title = std::move(options.title);
    request->start_directory = std::move(options.start_directory);
    request->file_name = std::move(options.file_name);
    request->filters = std::move(options.filters);
    request->done = std::move(done);
    start(std::move(request));
}

void DesktopFileDialog::message(bridge::MessageDialogOptions options, ConfirmFn done) {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.kind == bridge::MessageKind::Warning) {
        type = GTK_MESSAGE_WARNING;
    } else if (options.kind == bridge::MessageKind::Error) {
        type = GTK_MESSAGE_ERROR;
    } else if (options.buttons == bridge::MessageButtons::YesNo) {
        type = GTK_MESSAGE_QUESTION;
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_window(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
        GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.value_or(kDefaultTitle).c_str());
    if (options.buttons == bridge::MessageButtons::YesNo) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.value_or("_No").c_str(),
                              GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_Yes").c_str(),
                              GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response),
                          new MessageAnswer{std::move(done)}, free_message_answer, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace tessalune::services
