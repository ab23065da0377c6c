#pragma once

#include "shell/application.hpp"

#include <expected>
#include <string>

namespace tessalune::app {

// Starts the program: registers the platform services, installs the hooks and the command
// dispatcher, builds the application and runs it. Returns the exit status.
int run(int argc, char** argv);

// The setup hook: runs once on the UI thread when the main loop is ready.
std::expected<void, std::string> setup(shell::Application& app);

// The window-event hook: a close request hides the window while MINIMIZE_TO_TRAY is set and
// otherwise tells the page "tessalune:cleanup" and lets the window close.
void on_window_event(shell::Application& app, shell::Window& window, shell::WindowEvent& event);

} // namespace tessalune::app
