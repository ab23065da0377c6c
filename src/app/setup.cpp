#include "app/app.hpp"
#include "config/app_config.hpp"
#include "support/logging.hpp"

namespace tessalune::app {

std::expected<void, std::string> setup(shell::Application& app) {
    auto* main = app.window(config::kMainWindowLabel);
    if (main == nullptr) {
        shell::fatal_stop("main window not found");
    }
    logging::info(logging::Target::Desktop, "Tessalune desktop initialized");
    return {};
}

} // namespace tessalune::app
