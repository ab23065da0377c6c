#pragma once

#include "support/gobject_ptr.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <string>
#include <vector>

namespace tessalune::shell {

// One copy of the program per session: the GtkApplication is unique on the session bus under
// the identifier, so a later launch hands its command line (arguments and working directory)
// to the running copy and ends. This unit turns the application's signals into three events.
// UI thread only.
class SingleInstance {
public:
    struct Handlers {
        // The first launch in the session, with its arguments (without the program name).
        std::function<void(const std::vector<std::string>& arguments)> first_launch;
        // A later launch handed over to this copy.
        std::function<void(const std::vector<std::string>& arguments, const std::string& cwd)> later_launch;
        // An activation from outside once running (the desktop's D-Bus activation).
        std::function<void()> activated;
    };

    SingleInstance(GtkApplication* app, Handlers handlers);
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

private:
    static void on_activate(GApplication* app, gpointer self);
    static int on_command_line(GApplication* app, GApplicationCommandLine* command_line, gpointer self);
    void launch(const std::vector<std::string>& arguments, const std::string& cwd);

    Handlers m_handlers;
    bool m_started = false;
    SignalConnection m_activate;
    SignalConnection m_command_line;
};

} // namespace tessalune::shell
