// The one door to the UI thread: what runs where, in which order, and what a late call finds.
// The test thread plays the UI thread by iterating the default main context.
#include "runtime/main_thread.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessalune::runtime {
namespace {

void drain() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(MainThread, WorkFromAWorkerWaitsForTheUiThreadInOrderEvenWithNoLoopRunning) {
    drain();
    const auto ui = std::this_thread::get_id();
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            // No loop runs the context now: the worker could take it, and must not.
            run_on_main([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    worker.join();
    EXPECT_TRUE(order.empty());
    drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>(3, ui)));
}

TEST(MainThread, TheUiThreadRunsItsOwnWorkAtOnceAndAThrowGoesNoFurther) {
    MainContextHold hold;
    EXPECT_TRUE(on_main_thread());
    bool ran = false;
    run_on_main([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_NO_THROW(run_on_main([] { throw std::runtime_error("a failing task"); }));
}

TEST(MainThread, QueuedWorkWaitsEvenOnTheUiThreadAndGoesByPriority) {
    drain();
    MainContextHold hold;
    std::vector<std::string> order;
    queue_on_main([&] { order.push_back("low"); }, G_PRIORITY_LOW);
    queue_on_main([&] { order.push_back("idle"); }, G_PRIORITY_DEFAULT_IDLE);
    run_on_main([&] { order.push_back("at once"); });
    queue_on_main([&] { throw std::runtime_error("a failing task"); }, G_PRIORITY_DEFAULT);
    EXPECT_EQ(order, std::vector<std::string>{"at once"});
    EXPECT_NO_THROW(hold.drain());
    EXPECT_EQ(order, (std::vector<std::string>{"at once", "idle", "low"}));
}

TEST(MainThread, ALateCallAfterItsOwnerHasGoneDoesNothing) {
    drain();
    int runs = 0;
    auto owner = std::make_shared<int>(0);
    auto alive = std::make_shared<int>(0);
    std::thread worker([&runs, gone = std::weak_ptr<int>(owner), kept = std::weak_ptr<int>(alive)] {
        run_on_main(gone, [&runs](int&) { ++runs; });
        run_on_main(kept, [&runs](int& count) {
            ++runs;
            ++count;
        });
    });
    worker.join();
    // The first owner goes on the UI thread before the queued calls run there.
    owner.reset();
    drain();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(*alive, 1);
}

} // namespace
} // namespace tessalune::runtime
