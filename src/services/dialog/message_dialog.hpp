#pragma once

#include "bridge/file_dialog.hpp"

namespace tessalune::services {

// Shows GTK's message dialog, modal to the application's window, and returns at once. done gets
// true for OK or Yes; false for No, for closing it otherwise, and for a dialog destroyed with
// its window unanswered. UI thread only.
void show_message_dialog(bridge::MessageDialogOptions options, bridge::FileDialog::ConfirmFn done);

} // namespace tessalune::services
