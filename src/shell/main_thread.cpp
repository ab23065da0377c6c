#include "shell/application.hpp"
#include "support/callback_guard.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessalune::shell {

namespace {

gboolean invoke_once(gpointer data) {
    guard_callback("A task for the UI thread",
                   [&] { (*static_cast<std::move_only_function<void()>*>(data))(); });
    return G_SOURCE_REMOVE;
}

void destroy_function(gpointer data) {
    delete static_cast<std::move_only_function<void()>*>(data);
}

} // namespace

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

void Application::run_on_main(std::move_only_function<void()> fn) {
    auto* context = g_main_context_default();
    if (g_main_context_is_owner(context)) {
        fn();
        return;
    }
    // Always queued otherwise, even while no loop runs (before start, after quit): acquiring the
    // idle context from a worker would run GTK on that worker.
    auto* heap = new std::move_only_function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, invoke_once, heap, destroy_function);
    g_source_attach(source, context);
    g_source_unref(source);
}

} // namespace tessalune::shell
