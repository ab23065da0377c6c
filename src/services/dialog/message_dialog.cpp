/*
 * Shows a GTK message dialog and turns its response into a bool. The ConfirmAnswer is the signal's
 * heap data, deleted by the closure's destroy notify when the dialog goes, whether it was answered
 * or torn down with its parent window. The handler destroys the dialog itself, so one response
 * ends it.
 */
#include "services/dialog/message_dialog.hpp"

#include "runtime/answer_once.hpp"
#include "services/dialog/dialog_parent.hpp"
#include "support/callback_guard.hpp"

#include <gtk/gtk.h>

namespace tessalune::services {

namespace {

constexpr const char* kMessageDialogTitle = "Tessalune";

using ConfirmAnswer = AnswerOnce<bool>;

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    // Closing the window arrives as GTK_RESPONSE_DELETE_EVENT and counts as false, just as No
    // does.
    guard_callback("A message dialog's answer", [&] {
        (*static_cast<ConfirmAnswer*>(data))(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    });
    // A GtkDialog stays open after a response until it is destroyed; this also releases the signal
    // data, so it must come after the answer.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

GtkMessageType message_type(const bridge::MessageDialogOptions& options) {
    if (options.kind == bridge::MessageKind::Warning) {
        return GTK_MESSAGE_WARNING;
    }
    if (options.kind == bridge::MessageKind::Error) {
        return GTK_MESSAGE_ERROR;
    }
    // Only a plain info kind gets here, so an ask of kind "warning" keeps its warning look rather
    // than the question one.
    return options.buttons == bridge::MessageButtons::YesNo ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}

} // namespace

void show_message_dialog(bridge::MessageDialogOptions options, bridge::FileDialog::ConfirmFn done) {
    // The function takes a printf format, so the message goes in as an argument to "%s"; a text
    // such as "50% done" would otherwise be parsed as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        dialog_parent(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        message_type(options), GTK_BUTTONS_NONE, "%s", options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.value_or(kMessageDialogTitle).c_str());
    if (options.buttons == bridge::MessageButtons::YesNo) {
        // GTK reads an underscore in these labels as the mark of a mnemonic key, in a label from
        // the options as well as in the defaults.
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.value_or("_No").c_str(),
                              GTK_RESPONSE_NO);
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_Yes").c_str(),
                              GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    } else {
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.value_or("_OK").c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    // A dialog destroyed with its window frees the answer unanswered: it then answers false.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_message_response), new ConfirmAnswer(std::move(done), false),
        [](gpointer data, GClosure*) { delete static_cast<ConfirmAnswer*>(data); }, GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

} // namespace tessalune::services
