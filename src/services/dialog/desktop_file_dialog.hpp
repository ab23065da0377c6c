#pragma once

#include "bridge/file_dialog.hpp"

namespace tessalune::services {

// The desktop's dialogs. File dialogs go to the desktop portal's FileChooser when a portal runs
// on the session bus (portal_chooser), and otherwise to GTK's own chooser (gtk_chooser); the
// portal's answer is URIs, GTK's local paths where it has them. Message dialogs are GTK's,
// modal to the application's window (message_dialog). Every dialog is transient for that window
// and answers once, also when it is closed without a choice. UI thread only.
class DesktopFileDialog : public bridge::FileDialog {
public:
    void open(bridge::OpenDialogOptions options, ChosenFn done) override;
    void save(bridge::SaveDialogOptions options, ChosenFn done) override;
    void message(bridge::MessageDialogOptions options, ConfirmFn done) override;
};

} // namespace tessalune::services
