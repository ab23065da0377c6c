/*
 * Shows a GtkFileChooserNative for a FileRequest and answers from its response signal. The request
 * moves to the heap as the signal's data and is deleted by the closure's destroy notify, so it
 * lives as long as the handler stays connected. show_gtk_chooser leaves its one reference with the
 * open dialog, and on_chooser_response drops it after answering, which lets the dialog, the
 * connection and the request go together.
 */
#include "services/dialog/gtk_chooser.hpp"

#include "services/dialog/dialog_parent.hpp"
#include "support/callback_guard.hpp"

#include <gtk/gtk.h>

namespace tessalune::services {

namespace {

std::vector<bridge::ChosenItem> chosen_files(GtkFileChooser* chooser) {
    std::vector<bridge::ChosenItem> items;
    // The caller owns the list and a reference to each file in it; g_slist_free_full gives both
    // back below.
    GSList* files = gtk_file_chooser_get_files(chooser);
    for (GSList* node = files; node != nullptr; node = node->next) {
        auto* file = static_cast<GFile*>(node->data);
        // g_file_get_path returns null for a file that has no local path, and the URI is taken
        // instead.
        if (char* path = g_file_get_path(file)) {
            items.emplace_back(bridge::LocalPath{path});
            g_free(path);
        } else if (char* uri = g_file_get_uri(file)) {
            items.emplace_back(bridge::ChosenUri{uri});
            g_free(uri);
        }
    }
    g_slist_free_full(files, g_object_unref);
    return items;
}

void on_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
    guard_callback("A file chooser's answer", [&] {
        auto& done = static_cast<FileRequest*>(data)->done;
        // A response other than ACCEPT, closing the dialog included, becomes the empty list that
        // stands for a cancel.
        done(response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(native))
                                             : std::vector<bridge::ChosenItem>{});
    });
    // The reference taken when the dialog was made; the signal holds its own while it runs.
    g_object_unref(native);
}

GtkFileChooserAction chooser_action(const FileRequest& request) {
    if (request.save) {
        return GTK_FILE_CHOOSER_ACTION_SAVE;
    }
    return request.target == bridge::PickTarget::Directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
}

} // namespace

void show_gtk_chooser(FileRequest request) {
    // A native dialog is not a widget that GTK keeps alive as a toplevel, so the reference made
    // here must outlast this function. The null labels select GTK's default button texts.
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, dialog_parent(),
                                    chooser_action(request), nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    // Multiple selection has no meaning for a save action, so save turns it off whatever count
    // says.
    gtk_file_chooser_set_select_multiple(chooser, !request.save && request.count == bridge::PickCount::Many);
    for (const auto& filter : request.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        }
        // The chooser sinks the filter's floating reference.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    if (request.start_directory) {
        gtk_file_chooser_set_current_folder(chooser, request.start_directory->c_str());
    }
    if (request.save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.file_name) {
            gtk_file_chooser_set_current_name(chooser, request.file_name->c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    // A dialog finalized without a response frees the request unanswered: it then answers a
    // cancel.
    g_signal_connect_data(
        native, "response", G_CALLBACK(on_chooser_response), new FileRequest(std::move(request)),
        [](gpointer data, GClosure*) { delete static_cast<FileRequest*>(data); }, GConnectFlags{});
    // The request was moved into the signal data above, so whatever the chooser needs from it must
    // be set before the connect.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace tessalune::services
