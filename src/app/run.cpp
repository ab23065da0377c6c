#include "app/app.hpp"
#include "commands/commands.hpp"
#include "commands/tray.hpp"
#include "config/app_config.hpp"
#include "config/platform_services.hpp"
#include "keyring/secret_service_store.hpp"
#include "support/logging.hpp"

namespace tessalune::app {

namespace {

// Builds the application context: the built-in configuration and the per-start key. Nothing in
// it recurses or needs a large stack, so it is built on the calling thread.
shell::Context build_context() {
    auto key = bridge::random_isolation_key();
    if (!key) {
        shell::fatal_stop("failed to build the application context: " + key.error());
    }
    shell::Context context;
    context.config = &config::app_config();
    context.isolation_key = *key;
    return context;
}

void register_service(shell::Builder& builder, config::PlatformService service) {
    if (service.identifier == "log") {
        logging::LogOptions options;
        options.file = logging::default_log_file();
        logging::init(options);
    }
    builder.plugin(std::move(service));
}

} // namespace

void on_second_launch(shell::Application& app, const std::vector<std::string>&, const std::string&) {
    if (auto* main = app.window(config::kMainWindowLabel)) {
        main->show();
        main->unminimize();
        main->focus();
    }
}

void on_deep_link(shell::Application& app, const std::string& payload) {
    logging::info(logging::Target::Desktop, "Deep link received: " + payload);
    auto* main = app.window(config::kMainWindowLabel);
    if (main == nullptr) {
        return;
    }
    main->show();
    main->focus();
    app.emit("tessalune:deep-link", Json(payload));
}

void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested) {
        return;
    }
    if (commands::MINIMIZE_TO_TRAY.load()) {
        event.prevent_close = true;
        window.hide();
        return;
    }
    app.emit("tessalune:cleanup", nullptr);
}

int run(int argc, char** argv) {
    shell::Builder builder;
    for (auto& service : config::platform_services()) {
        register_service(builder, std::move(service));
    }
    commands::CommandServices command_services;
    command_services.keyring_store = [] { return std::make_shared<keyring::SecretServiceStore>(); };
    builder.setup(setup)
        .on_window_event(on_window_event)
        .on_second_launch(on_second_launch)
        .invoke_handler(commands::make_registry(std::move(command_services)));
    auto context = build_context();
    auto app = builder.build(std::move(context));
    if (!app) {
        shell::fatal_stop("error while running Tessalune: " + app.error());
    }
    // The shell reads no option of its own ("--minimized" from a login start changes nothing);
    // the arguments go to the single-instance hand-over and the deep-link service.
    return (*app)->run(argc, argv);
}

} // namespace tessalune::app
