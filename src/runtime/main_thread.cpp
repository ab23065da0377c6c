/*
 * Brings work to the thread that owns GLib's default main context. A task runs in place or is
 * moved to the heap and attached as a one-shot idle source, which the main loop, or drain() under
 * a MainContextHold, dispatches later.
 */
#include "runtime/main_thread.hpp"

#include "support/callback_guard.hpp"

#include <cstdio>
#include <cstdlib>
#include <glib.h>

namespace tessalune::runtime {

namespace {

using Task = std::move_only_function<void()>;

gboolean invoke_once(gpointer data) {
    guard_callback("A task for the UI thread", [&] { (*static_cast<Task*>(data))(); });
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source is destroyed, whether or not the task ran, so the task is freed
// either way.
void destroy_task(gpointer data) {
    delete static_cast<Task*>(data);
}

} // namespace

void run_on_main(std::move_only_function<void()> fn) {
    if (g_main_context_is_owner(g_main_context_default())) {
        guard_callback("A task for the UI thread", [&] { fn(); });
        return;
    }
    queue_on_main(std::move(fn), G_PRIORITY_DEFAULT);
}

void queue_on_main(std::move_only_function<void()> fn, int priority) {
    auto* task = new Task(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(source, invoke_once, task, destroy_task);
    g_source_attach(source, g_main_context_default());
    // Attaching gave the context its own reference; this drops the creator's.
    g_source_unref(source);
}

bool on_main_thread() {
    return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

MainContextHold::MainContextHold() {
    if (!g_main_context_acquire(g_main_context_default())) {
        fatal_stop("the UI thread's main context is owned by another thread");
    }
}

MainContextHold::~MainContextHold() {
    g_main_context_release(g_main_context_default());
}

void MainContextHold::drain() {
    // Stops only when nothing is ready, so work queued by the tasks it runs is run too.
    while (g_main_context_iteration(g_main_context_default(), FALSE)) {
    }
}

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

} // namespace tessalune::runtime
