#include "app/app.hpp"
#include "assets/assets.hpp"
#include "config/app_config.hpp"
#include "config/endpoints.hpp"
#include "config/page_scripts.hpp"
#include "hardening/colour_scheme.hpp"
#include "hardening/environment.hpp"
#include "hardening/letterbox.hpp"
#include "runtime/main_thread.hpp"
#include "settings/settings_store.hpp"
#include "shell/bench_hook.hpp"
#include "shell/first_edit.hpp"
#include "shell/letterbox_window.hpp"
#include "support/logging.hpp"
#include "support/startup_trace.hpp"

#include <functional>
#include <memory>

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
        runtime::fatal_stop("main window not found");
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

    // Neither the tray nor the spelling languages are anything the front end's first document
    // reads, so they are made after the shell has asked for it (it does when this hook
    // returns), while the web process starts, rather than in front of it. The tray is there
    // before any page can call the program (the first call waits for the page's load event),
    // so nothing the page sets on it is lost; until then a close quits, as it does while no
    // tray host has answered.
    runtime::queue_on_main(
        [&app, begin_hidden] {
            if (auto tray = build_tray(app, begin_hidden); !tray) {
                runtime::fatal_stop("Failed to setup app: " + tray.error());
            }
            startup_trace::mark("tray built");
        },
        G_PRIORITY_DEFAULT_IDLE);
    // Loading a dictionary takes long (about 100 ms for English) and holds about 8 MiB: the
    // spelling languages are set when a field first takes the focus, before anything is typed
    // in it, and never for a session that types nothing.
    auto set_spelling = [&app] {
        app.set_spelling_languages(settings::SettingsStore::instance().spelling_languages());
        startup_trace::mark("spelling languages set");
    };
    shell::on_first_edit(*main, std::move(set_spelling));

    app.set_preferences_actions(preferences_actions(app));
    shell::install_bench_hook(app, *main);
    logging::info(logging::Target::Desktop, "Tessalune desktop initialized");
    startup_trace::mark("setup: done");
    return {};
}

} // namespace tessalune::app
