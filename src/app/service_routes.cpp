#include "app/app.hpp"
#include "services/clipboard/gtk_clipboard.hpp"
#include "services/dialog/desktop_file_dialog.hpp"
#include "services/dialog/dialog_routes.hpp"
#include "services/fs/fs_routes.hpp"
#include "services/log/log_routes.hpp"
#include "services/notification/notification_server_probe.hpp"
#include "services/process/process_routes.hpp"
#include "services/shell_open/desktop_url_opener.hpp"

namespace tessalune::app {

void register_service_routes(services::ServiceRouter& router,
                             std::shared_ptr<bridge::FileDialog> file_dialog) {
    services::register_dialog_routes(router, std::move(file_dialog));
    services::register_fs_routes(router);
    services::register_notification_routes(router, std::make_shared<services::NotificationServerProbe>());
    services::register_shell_open_routes(router, std::make_shared<services::DesktopUrlOpener>());
    services::register_clipboard_routes(router);
    services::register_process_routes(router);
    services::register_log_routes(router);
}

} // namespace tessalune::app
