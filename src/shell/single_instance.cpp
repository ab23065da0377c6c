/*
 * Turns the GtkApplication's two signals into the three handlers. Whichever signal comes first
 * goes through launch() to first_launch; after that m_started sends command lines to later_launch
 * and activations to activated. The signals are connected with the raw this pointer, which is why
 * the object cannot be copied.
 */
#include "shell/single_instance.hpp"

#include "support/callback_guard.hpp"

namespace tessalune::shell {

SingleInstance::SingleInstance(GtkApplication* app, Handlers handlers)
    : m_handlers(std::move(handlers)),
      m_activate(app, g_signal_connect(app, "activate", G_CALLBACK(on_activate), this)),
      m_command_line(app, g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this)) {}

void SingleInstance::launch(const std::vector<std::string>& arguments, const std::string& cwd) {
    if (!m_started) {
        // Set before the handler runs, so a launch that arrives from within it already counts as a
        // later one.
        m_started = true;
        m_handlers.first_launch(arguments);
        return;
    }
    m_handlers.later_launch(arguments, cwd);
}

void SingleInstance::on_activate(GApplication*, gpointer self) {
    guard_callback("An activation", [&] {
        auto& instance = *static_cast<SingleInstance*>(self);
        if (instance.m_started) {
            instance.m_handlers.activated();
            return;
        }
        instance.launch({}, {});
    });
}

int SingleInstance::on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    return guard_callback("A launch hand-over", 0, [&]() -> int {
        int argc = 0;
        GStrvPtr argv(g_application_command_line_get_arguments(command_line, &argc));
        std::vector<std::string> arguments;
        // Starts at 1 to leave out the program name.
        for (int i = 1; i < argc; ++i) {
            arguments.emplace_back(argv.get()[i]);
        }
        const char* cwd = g_application_command_line_get_cwd(command_line);
        // GLib gives null when the sender's directory is unknown, and a std::string cannot be
        // built from null.
        static_cast<SingleInstance*>(self)->launch(arguments, cwd != nullptr ? cwd : "");
        return 0;
    });
}

} // namespace tessalune::shell
