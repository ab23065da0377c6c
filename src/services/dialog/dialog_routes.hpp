#pragma once

#include "bridge/file_dialog.hpp"
#include "services/service_router.hpp"

#include <memory>

namespace tessalune::services {

// plugin:dialog|open, save, message and ask on the desktop's dialogs. Each shows its dialog on
// the UI thread and answers when the user closes it; a cancelled file dialog answers null.
void register_dialog_routes(ServiceRouter& router, std::shared_ptr<bridge::FileDialog> dialog);

} // namespace tessalune::services
