/*
 * Turns each file dialog call into one FileRequest and hands it to the portal chooser, with GTK's
 * chooser as the fallback for a request the portal does not take. Both choosers thus work from the
 * same request and answer through its done. Message dialogs skip the portal and go straight to
 * GTK.
 */
#include "services/dialog/desktop_file_dialog.hpp"

#include "services/dialog/file_request.hpp"
#include "services/dialog/gtk_chooser.hpp"
#include "services/dialog/message_dialog.hpp"
#include "services/dialog/portal_chooser.hpp"

#include <utility>

namespace tessalune::services {

void DesktopFileDialog::open(bridge::OpenDialogOptions options, ChosenFn done) {
    // The empty list given to ChosenAnswer is what the page hears if the request is dropped on the
    // way.
    FileRequest request{.save = false,
                        .title = std::move(options.title),
                        .start_directory = std::move(options.start_directory),
                        .file_name = std::nullopt,
                        .filters = std::move(options.filters),
                        .target = options.target,
                        .count = options.count,
                        .done = ChosenAnswer(std::move(done), {})};
    choose_with_portal(std::move(request), show_gtk_chooser);
}

void DesktopFileDialog::save(bridge::SaveDialogOptions options, ChosenFn done) {
    // Both choosers look at save before target or count, so these two only fill their fields here.
    FileRequest request{.save = true,
                        .title = std::move(options.title),
                        .start_directory = std::move(options.start_directory),
                        .file_name = std::move(options.file_name),
                        .filters = std::move(options.filters),
                        .target = bridge::PickTarget::Files,
                        .count = bridge::PickCount::One,
                        .done = ChosenAnswer(std::move(done), {})};
    choose_with_portal(std::move(request), show_gtk_chooser);
}

void DesktopFileDialog::message(bridge::MessageDialogOptions options, ConfirmFn done) {
    show_message_dialog(std::move(options), std::move(done));
}

} // namespace tessalune::services
