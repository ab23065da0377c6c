#include "app/app.hpp"
#include "assets/assets.hpp"
#include "config/app_config.hpp"
#include "config/endpoints.hpp"
#include "config/page_scripts.hpp"
#include "hardening/colour_scheme.hpp"
#include "hardening/environment.hpp"
#include "hardening/letterbox.hpp"
#include "shell/bench_hook.hpp"
#include "shell/letterbox_window.hpp"
#include "support/logging.hpp"
#include "support/startup_trace.hpp"

namespace tessalune::app {

namespace {

// The colour-scheme query started by run() ahead of the shell's own start-up.
std::optional<hardening::CapturedChild> early_colour_scheme_query;

void apply_linux_hardening(shell::Window& main, const hardening::EnvironmentProbe& probe) {
    hardening::log_sandbox_checks(probe);
    auto query = early_colour_scheme_query ? std::move(*early_colour_scheme_query)
                                           : hardening::start_colour_scheme_query();
    early_colour_scheme_query.reset();
    if (auto theme = hardening::detect_colour_scheme(std::move(query))) {
        main.add_document_start_script(config::theme_script(*theme));
    }
    startup_trace::mark("setup: colour scheme read");
    logging::info(logging::Target::PlatformHardening, "Linux hardening applied");
}

} // namespace

void start_colour_scheme_query() {
    early_colour_scheme_query = hardening::start_colour_scheme_query();
}

// The page scripts are installed as document-start scripts before the first navigation (the
// shell starts it when this hook returns), so every document of the front end, including
// after a reload, has the globals and protections before its own scripts run.
std::expected<void, std::string> setup(shell::Application& app, bool begin_hidden) {
    startup_trace::mark("setup: begin");
    auto* main = app.window(config::kMainWindowLabel);
    if (main == nullptr) {
        shell::fatal_stop("main window not found");
    }
    main->add_document_start_script(
        config::endpoint_script(config::page_backend_url(), config::page_ws_url()));

    shell::GtkLetterboxWindow letterbox_window(main->gtk_window());
    hardening::letterbox(letterbox_window);
    main->add_document_start_script(assets::script("anti_fingerprint"));

    const auto probe = hardening::EnvironmentProbe::system();
    startup_trace::mark("setup: page scripts, letterbox");
    hardening::log_platform_info(probe);
    apply_linux_hardening(*main, probe);

    app.listen(std::string(services::kNewUrlEvent), on_deep_link);

    if (auto tray = build_tray(app, begin_hidden); !tray) {
        return std::unexpected(tray.error());
    }
    startup_trace::mark("setup: tray built");

    app.set_preferences_actions(preferences_actions(app));
    shell::install_bench_hook(app, *main);
    logging::info(logging::Target::Desktop, "Tessalune desktop initialized");
    startup_trace::mark("setup: done");
    return {};
}

} // namespace tessalune::app
