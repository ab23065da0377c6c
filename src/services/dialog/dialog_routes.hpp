#pragma once

#include "bridge/file_dialog.hpp"
#include "bridge/user_files.hpp"
#include "services/service_router.hpp"

#include <memory>

namespace tessalune::services {

// plugin:dialog|open, save, message and ask on the desktop's dialogs. Each shows its dialog on
// the UI thread and answers when the user closes it; a cancelled file dialog answers null. What
// the user chooses in an open dialog is remembered in user_files, so it may be read.
void register_dialog_routes(ServiceRouter& router, std::shared_ptr<bridge::FileDialog> dialog,
                            std::shared_ptr<bridge::UserFiles> user_files);

} // namespace tessalune::services
