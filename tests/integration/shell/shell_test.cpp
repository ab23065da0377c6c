// The shell against a real display (Xvfb) and a private session bus, both started by
// tests/support/with_display.sh.
#include "app/app.hpp"
#include "commands/commands.hpp"
#include "shell/application.hpp"
#include "shell/letterbox_window.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace tessalune {
namespace {

// A configuration like the built-in one, under an identifier of its own so that test
// applications never meet each other on the bus.
config::AppConfig test_config(std::string label) {
    auto config = config::app_config();
    config.identifier = "com.tessalune.test" + std::to_string(::getpid());
    config.application_id = config.identifier;
    config.windows.front().label = std::move(label);
    config.windows.front().url = "about:blank";
    return config;
}

TEST(ShellDeathTest, StartUpStopsWhenThereIsNoMainWindow) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            static const auto config = test_config("other");
            shell::Builder builder;
            builder.setup([](shell::Application& app) { return app::setup(app, false); })
                .invoke_handler(commands::make_registry());
            auto application = builder.build(shell::Context{&config});
            if (application) {
                (*application)->run(0, nullptr);
            }
        },
        "^main window not found\n");
}

TEST(Shell, LetterboxingResizesARealWindow) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    struct Case {
        int width, height, expected_width, expected_height;
    };
    for (const auto& c :
         {Case{1366, 768, 1300, 750}, Case{1280, 800, 1200, 800}, Case{1200, 700, 1200, 700}}) {
        auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window, c.width, c.height);
        gtk_widget_show_all(GTK_WIDGET(window));
        shell::GtkLetterboxWindow letterbox(window);
        hardening::letterbox(letterbox);
        // The window is mapped, so the new size arrives with the X server's configure event.
        int width = 0;
        int height = 0;
        const auto deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        do {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            gtk_window_get_size(window, &width, &height);
        } while ((width != c.expected_width || height != c.expected_height) &&
                 g_get_monotonic_time() < deadline && (g_usleep(10000), true));
        EXPECT_EQ(width, c.expected_width);
        EXPECT_EQ(height, c.expected_height);
        gtk_widget_destroy(GTK_WIDGET(window));
    }
}

} // namespace
} // namespace tessalune
