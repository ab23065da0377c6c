#include "app/app.hpp"
#include "commands/commands.hpp"
#include "commands/tray.hpp"
#include "config/app_config.hpp"
#include "config/command_line.hpp"
#include "config/profile.hpp"
#include "keyring/secret_service_store.hpp"
#include "runtime/main_thread.hpp"
#include "services/dialog/desktop_file_dialog.hpp"
#include "settings/settings_store.hpp"
#include "support/i18n.hpp"
#include "support/logging.hpp"
#include "support/startup_trace.hpp"
#include "sync/background_service.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <span>

namespace tessalune::app {

namespace {

// Builds the application context: the built-in configuration, with the main window kept hidden
// at first for a start that may begin in the tray. Nothing in it recurses or needs a large
// stack, so it is built on the calling thread.
shell::Context build_context(bool begin_hidden) {
    shell::Context context;
    context.config = &config::app_config();
    if (begin_hidden) {
        static config::AppConfig hidden = config::app_config();
        for (auto& window : hidden.windows) {
            if (window.label == config::kMainWindowLabel) {
                window.visible = false;
            }
        }
        context.config = &hidden;
    }
    return context;
}

// A start at login ("--minimized") begins hidden in the tray only when the user asked for it;
// whether a tray host shows the icon is known only later (see build_tray).
bool start_at_login_hidden(const config::LaunchOptions& launch, const settings::SettingsStore& settings) {
    return launch.minimized && settings.start_hidden_at_login();
}

// What the command line asks for before anything starts: help, the version or a refusal is
// printed and ends the program, having touched no file and opened no display. nullopt: go on.
std::optional<int> answer_command_line(const config::CommandLine& command_line) {
    switch (command_line.action) {
    case config::CommandLine::Action::Run:
        return std::nullopt;
    case config::CommandLine::Action::PrintHelp:
    case config::CommandLine::Action::PrintVersion:
        std::fputs(command_line.text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case config::CommandLine::Action::Refuse:
        std::fputs(command_line.text.c_str(), stderr);
        return config::kUsageExitStatus;
    }
    return 1;
}

// The end of the process, in this order, once the main loop has ended (the window state is
// written by then): the global shortcuts are released and their X connection closed or their
// portal session's Close sent, without waiting for the portal, so no press reaches the page any
// more; the background sync task is stopped and waited for, so it emits and notifies nothing
// more; the keyring's thread is joined, within a bound; then the runtime's workers stop and are
// joined, so no task code runs while the shell is destroyed. Tasks still pending are abandoned
// with their HTTP transfers, and a registration still waiting for the portal is answered as
// stopped.
void shut_down(std::shared_ptr<services::global_shortcut::GlobalShortcuts> shortcuts) {
    if (shortcuts) {
        shortcuts->unregister_all();
        shortcuts.reset();
    }
    constexpr auto kSyncStopLimit = std::chrono::seconds(5);
    auto& runtime = runtime::Runtime::global();
    auto& service = sync::BackgroundService::instance();
    std::promise<void> stopped;
    auto future = stopped.get_future();
    asio::co_spawn(
        runtime.executor(),
        [&service]() -> asio::awaitable<void> {
            co_await service.stop();
            // The stop cancels the task; wait for its frame to unwind.
            for (;;) {
                const auto inspection = co_await service.inspect();
                if (inspection.live_tasks == 0) {
                    co_return;
                }
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
            }
        },
        [&stopped](std::exception_ptr error) {
            if (error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& failure) {
                    logging::warn(logging::Target::Desktop,
                                  std::string("Stopping the background sync failed: ") + failure.what());
                } catch (...) {
                    logging::warn(logging::Target::Desktop, "Stopping the background sync failed");
                }
            }
            stopped.set_value();
        });
    if (future.wait_for(kSyncStopLimit) != std::future_status::ready) {
        logging::warn(logging::Target::Desktop,
                      "The background sync did not stop in time; leaving it behind");
    }
    // A keyring call waits on another process, which may be hung or waiting for the user.
    constexpr auto kKeyringStopLimit = std::chrono::seconds(2);
    if (!commands::finish_keyring_calls(kKeyringStopLimit)) {
        logging::warn(logging::Target::Desktop, "A keyring call did not finish in time; leaving it behind");
    }
    runtime.shutdown();
}

} // namespace

void on_second_launch(shell::Application& app, const std::vector<std::string>&, const std::string&) {
    app.present_main_window();
}

void on_deep_link(shell::Application& app, const std::string& payload) {
    logging::info(logging::Target::Desktop, "Deep link received: " + logging::escape_message(payload));
    if (app.window(config::kMainWindowLabel) == nullptr) {
        return;
    }
    app.present_main_window();
    app.emit("tessalune:deep-link", Json(payload));
}

void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested) {
        return;
    }
    // Without a tray to bring it back from, a hidden window would be a program running out of
    // sight with no way to quit it: the close goes ahead as with close-to-tray off.
    const auto* tray = app.tray(commands::kMainTrayId);
    const bool tray_shown = tray != nullptr && tray->host_present();
    if (commands::MINIMIZE_TO_TRAY.load() && tray_shown) {
        event.prevent_close = true;
        window.hide();
        return;
    }
    app.emit("tessalune:cleanup", nullptr);
}

int run(int argc, char** argv) {
    startup_trace::mark("main");
    const auto command_line =
        config::parse_command_line(std::span<const char* const>(argv + std::min(argc, 1), argv + argc));
    if (const auto status = answer_command_line(command_line)) {
        return *status;
    }
    // Before anything reads a directory, a setting or the configuration.
    config::select_profile(command_line.launch.profile);
    // Before any thread starts: the web processes find the display in the environment.
    if (const auto& display = command_line.launch.display) {
        g_setenv("DISPLAY", display->c_str(), TRUE);
    }
    start_colour_scheme_query();
    logging::LogOptions log_options;
    log_options.file = logging::default_log_file();
    logging::init(log_options);
    i18n::init();
    if (const auto& profile = config::profile(); !profile.is_default()) {
        logging::info(logging::Target::Desktop, "Profile: " + profile.name());
    }
    auto& settings = settings::SettingsStore::instance();
    // Every later change is written on the file-I/O pool, in order: no click in the Preferences
    // and no command waits for the disk on the UI thread.
    settings.write_on([strand = asio::make_strand(
                           runtime::Runtime::global().blocking_executor(runtime::BlockingClass::FileIo))](
                          std::move_only_function<void()> job) { asio::post(strand, std::move(job)); });
    commands::MINIMIZE_TO_TRAY.store(settings.close_to_tray());
    const bool begin_hidden = start_at_login_hidden(command_line.launch, settings);
    startup_trace::mark("log, translations and settings read");
    shell::Builder builder;
    commands::CommandServices command_services;
    command_services.keyring_store = [] {
        return std::make_shared<keyring::SecretServiceStore>(config::profile().name());
    };
    auto file_dialog = std::make_shared<services::DesktopFileDialog>();
    command_services.file_dialog = file_dialog;
    auto user_files = std::make_shared<bridge::UserFiles>();
    command_services.user_files = user_files;
    command_services.settings = &settings;
    builder.setup([begin_hidden](shell::Application& app) { return setup(app, begin_hidden); })
        .on_window_event(on_window_event)
        .on_second_launch(on_second_launch)
        .invoke_handler(commands::make_registry(std::move(command_services)));
    // The toolkit takes its own options (--display and the like) off the command line as it
    // opens the display. Without one there is nothing to show: that is the user's environment,
    // not a fault of the program, so it ends with a message and status 1.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "tessalune-desktop: cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)\n");
        logging::error(logging::Target::Desktop, "No display available: not starting");
        return 1;
    }
    auto context = build_context(begin_hidden);
    auto app = builder.build(std::move(context));
    if (!app) {
        runtime::fatal_stop("error while running Tessalune: " + app.error());
    }
    startup_trace::mark("GTK initialised, application built");
    auto shortcuts = make_global_shortcuts(**app);
    register_service_routes(**app, std::move(file_dialog), std::move(user_files), shortcuts);
    startup_trace::mark("services registered");
    // The options were read above; the arguments go on to the single-instance hand-over (the
    // profile's running copy, when there is one) and the deep-link service.
    const int status = (*app)->run(argc, argv);
    // The main loop has ended and let go of the UI thread's context: this thread takes it back
    // for the rest, so the closing steps that belong to the UI thread (the portal session, the
    // windows) run here, now, and what workers still queue for it waits for the drain below.
    runtime::MainContextHold ui_thread;
    // The last save (Application::exit, the last window's close) is written on the runtime's
    // file-I/O pool, which stops with the runtime: it lands first.
    constexpr auto kWindowStateLimit = std::chrono::seconds(5);
    if (!(*app)->finish_window_state_saves(kWindowStateLimit)) {
        logging::warn(logging::Target::Desktop, "The window state was not written in time");
    }
    constexpr auto kSettingsLimit = std::chrono::seconds(5);
    if (!settings.flush(kSettingsLimit)) {
        logging::warn(logging::Target::Desktop, "A change of the settings was not written in time");
    }
    shut_down(std::move(shortcuts));
    // Nothing runs on a worker any more: what they queued for the UI thread (replies to release,
    // late emissions that find the application gone) runs before the application goes.
    ui_thread.drain();
    app->reset();
    return status;
}

} // namespace tessalune::app
