#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

namespace tessalune::runtime {

// The one door to the UI thread: the thread that owns GLib's default main context, where GTK,
// WebKit and the desktop's D-Bus peers are spoken to. Runs fn at once when the caller owns that
// context, and otherwise queues it there, in order. It is queued even while no loop runs
// (before start, after quit): acquiring an idle context from a worker would run GTK on that
// worker. Whatever fn throws is logged and goes no further.
void run_on_main(std::move_only_function<void()> fn);

// Queues fn for the UI thread at the given GLib priority, even when called there: it runs once
// the main loop has nothing of a higher priority to do. Whatever fn throws is logged.
void queue_on_main(std::move_only_function<void()> fn, int priority);

// The same, bound to a weak owner: fn gets the owner on the UI thread, and a call that arrives
// after the owner has gone does nothing. The owner is locked on the UI thread, so an owner that
// is released there cannot go away while fn runs.
template <class Owner, class Fn>
void run_on_main(std::weak_ptr<Owner> owner, Fn&& fn) {
    run_on_main([owner = std::move(owner), fn = std::forward<Fn>(fn)]() mutable {
        if (const auto alive = owner.lock()) {
            fn(*alive);
        }
    });
}

// Whether the calling thread is the UI thread now (owns the default main context).
bool on_main_thread();

// Makes the calling thread the UI thread for its scope: the end of the program, after the main
// loop has returned and released the context, still closes windows, portal sessions and
// notifications, and those run on the thread that ends it. Work queued by other threads
// meanwhile runs when the holder drains the context. Fails loudly if another thread owns it.
class MainContextHold {
public:
    MainContextHold();
    ~MainContextHold();
    MainContextHold(const MainContextHold&) = delete;
    MainContextHold& operator=(const MainContextHold&) = delete;

    // Runs what is queued for the UI thread now, without waiting for more.
    void drain();
};

// Writes the message to standard error and aborts: start-up invariants that cannot hold.
[[noreturn]] void fatal_stop(std::string_view message);

} // namespace tessalune::runtime
