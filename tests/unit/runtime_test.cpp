#include "runtime/async_mutex.hpp"
#include "runtime/periodic_timer.hpp"
#include "runtime/runtime.hpp"
#include "runtime/serial_thread.hpp"
#include "support/conditions.hpp"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tessalune::runtime::AsyncMutex;
using tessalune::runtime::BlockingClass;
using tessalune::runtime::kBackgroundTaskFailed;
using tessalune::runtime::PeriodicTimer;
using tessalune::runtime::Runtime;
using tessalune::runtime::SerialThread;
using tessalune::runtime::TaskHandle;
using Clock = std::chrono::steady_clock;
using WorkerStrand = asio::strand<asio::thread_pool::executor_type>;

// Every wait in these tests is for a condition, bounded by this deadline so a fault fails the
// test instead of hanging it. Nothing asserts that anything is fast.
constexpr auto kDeadline = 5s;

template <class Predicate>
bool wait_until(Predicate done) {
    return tessalune::testing::wait_until(std::move(done), kDeadline);
}

bool wait_finished(const TaskHandle& task) {
    return wait_until([&] { return task.is_finished(); });
}

// Keeps the calling worker busy, as a task deep in computation would, until the flag is set.
bool spin_until(const std::atomic<bool>& flag) {
    const auto deadline = Clock::now() + kDeadline;
    while (!flag.load()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// What a test observes of a task that it stops. The task writes error before it ends, and
// the test reads it only once the handle reports the task finished.
struct Probe {
    std::atomic<bool> reached{false};
    std::atomic<bool> release{false};
    std::atomic<bool> after{false};
    std::error_code error;
};

// Runs step and records whether the code after it ran or how it ended.
asio::awaitable<void> run_probed(Probe& probe, asio::awaitable<void> step) {
    try {
        co_await std::move(step);
        probe.after = true;
    } catch (const asio::system_error& error) {
        probe.error = error.code();
    }
}

// --- Tasks ---------------------------------------------------------------------------------

asio::awaitable<void> count_after_yield(std::atomic<int>& steps) {
    co_await yield_once();
    ++steps;
}

asio::awaitable<void> count_then_throw(std::atomic<int>& steps) {
    co_await yield_once();
    ++steps;
    throw std::runtime_error("the task failed");
}

asio::awaitable<void> wait_for_release(Probe& probe) {
    spin_until(probe.release);
    co_return;
}

TEST(RuntimeTask, IsFinishedOnceTheTaskEndsWhetherItReturnsOrThrows) {
    const TaskHandle empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_FALSE(empty.is_finished());
    empty.cancel();

    std::atomic<int> steps{0};
    Probe gate;
    Runtime runtime(2, 1);

    const auto gated = runtime.spawn(wait_for_release(gate));
    EXPECT_TRUE(gated.valid());
    EXPECT_FALSE(gated.is_finished());
    gate.release = true;
    ASSERT_TRUE(wait_finished(gated));

    const auto returns = runtime.spawn(count_after_yield(steps));
    const auto throws = runtime.spawn(count_then_throw(steps));
    ASSERT_TRUE(wait_finished(returns));
    ASSERT_TRUE(wait_finished(throws));
    EXPECT_EQ(steps, 2);

    // The exception ended only its own task: the workers keep running new ones.
    const auto later = runtime.spawn(count_after_yield(steps));
    ASSERT_TRUE(wait_finished(later));
    EXPECT_EQ(steps, 3);

    const TaskHandle copy = returns;
    EXPECT_TRUE(copy.is_finished());
    copy.cancel();
}

// Steps that leave the task suspended on a long wait. They set probe.reached in the same run
// of the task as the wait starts, and a stop request is delivered on the task's strand, so a
// request made after reached is seen always lands on the pending wait.
asio::awaitable<void> wait_on_steady_timer(Probe& probe) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    probe.reached = true;
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_for_second_tick(Probe& probe) {
    PeriodicTimer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.tick();
    probe.reached = true;
    co_await timer.tick();
}

TEST(RuntimeTask, CancelEndsAPendingWaitAndSkipsTheCodeAfterIt) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*wait)(Probe&);
    };
    const std::array cases = {
        Case{"steady timer", wait_on_steady_timer},
        Case{"periodic timer", wait_for_second_tick},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Probe probe;
        Runtime runtime(2, 1);
        const auto task = runtime.spawn(run_probed(probe, row.wait(probe)));
        ASSERT_TRUE(wait_until([&] { return probe.reached.load(); }));

        task.cancel();
        ASSERT_TRUE(wait_finished(task));
        EXPECT_FALSE(probe.after);
        EXPECT_EQ(probe.error, asio::error::operation_aborted);
    }
}

// Each of these is the next thing a busy task does after it was asked to stop.
asio::awaitable<void> next_steady_timer_wait(Runtime&, AsyncMutex&) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> next_due_tick(Runtime&, AsyncMutex&) {
    // The first tick is due at once, so its wait may already be complete when the request is
    // delivered; the task must stop there all the same.
    PeriodicTimer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.tick();
}

asio::awaitable<void> next_contended_lock(Runtime&, AsyncMutex& held) {
    auto guard = co_await held.lock();
}

asio::awaitable<void> next_blocking_job(Runtime& runtime, AsyncMutex&) {
    co_await runtime.run_blocking(BlockingClass::FileIo, [] { return 1; });
}

asio::awaitable<void> next_post_then_awaitable(Runtime&, AsyncMutex&) {
    // A post cannot be cancelled, so the task resumes from it; asio then refuses the next
    // co_await of an awaitable because the task's cancellation state stays set.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await yield_once();
}

asio::awaitable<void> busy_then(Probe& probe, asio::awaitable<void> next) {
    probe.reached = true;
    spin_until(probe.release);
    co_await run_probed(probe, std::move(next));
}

TEST(RuntimeTask, CancelWhileBusyStopsTheTaskAtItsNextSuspension) {
    struct Case {
        const char* name;
        asio::awaitable<void> (*next)(Runtime&, AsyncMutex&);
    };
    const std::array cases = {
        Case{"steady timer wait", next_steady_timer_wait},
        Case{"periodic tick already due", next_due_tick},
        Case{"contended lock", next_contended_lock},
        Case{"blocking job", next_blocking_job},
        Case{"post, then an awaitable", next_post_then_awaitable},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Probe probe;
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held.has_value());
        Runtime runtime(2, 1, 1);
        const auto task = runtime.spawn(busy_then(probe, row.next(runtime, mutex)));
        ASSERT_TRUE(wait_until([&] { return probe.reached.load(); }));

        task.cancel();
        probe.release = true;
        ASSERT_TRUE(wait_finished(task));
        EXPECT_FALSE(probe.after);
        EXPECT_EQ(probe.error, asio::error::operation_aborted);

        // A waiter that gave up no longer stands in line for the lock.
        held.reset();
        EXPECT_TRUE(mutex.try_lock().has_value());
    }
}

// --- Blocking jobs -------------------------------------------------------------------------

struct BlockingProbe {
    std::thread::id caller;
    std::thread::id job;
    bool job_on_blocking_pool = false;
    bool job_on_workers = true;
    bool resumed_on_strand = false;
    std::expected<int, std::string> result;
    bool void_job_ran = false;
    std::expected<void, std::string> void_result = std::unexpected(std::string("not run"));
};

bool runs_here(asio::any_io_executor& executor) {
    auto* pool = executor.target<asio::thread_pool::executor_type>();
    return pool != nullptr && pool->running_in_this_thread();
}

asio::awaitable<void> call_blocking(Runtime& runtime, BlockingProbe& probe) {
    auto own = co_await asio::this_coro::executor;
    auto blocking = runtime.blocking_executor(BlockingClass::LongJob);
    auto workers = runtime.executor();
    probe.caller = std::this_thread::get_id();
    probe.result = co_await runtime.run_blocking(BlockingClass::LongJob, [&] {
        probe.job = std::this_thread::get_id();
        probe.job_on_blocking_pool = runs_here(blocking);
        probe.job_on_workers = runs_here(workers);
        return 42;
    });
    auto* strand = own.target<WorkerStrand>();
    probe.resumed_on_strand = strand != nullptr && strand->running_in_this_thread();
    probe.void_result =
        co_await runtime.run_blocking(BlockingClass::LongJob, [&] { probe.void_job_ran = true; });
}

TEST(RuntimeBlocking, RunsTheJobOnTheBlockingPoolAndResumesOnTheCallersStrand) {
    BlockingProbe probe;
    Runtime runtime(2, 1, 1);
    ASSERT_TRUE(wait_finished(runtime.spawn(call_blocking(runtime, probe))));

    EXPECT_EQ(probe.result, 42);
    EXPECT_TRUE(probe.job_on_blocking_pool);
    EXPECT_FALSE(probe.job_on_workers);
    EXPECT_NE(probe.job, probe.caller);
    EXPECT_TRUE(probe.resumed_on_strand);
    EXPECT_TRUE(probe.void_job_ran);
    EXPECT_TRUE(probe.void_result.has_value());
}

asio::awaitable<void> call_failing(Runtime& runtime, std::function<int()> job,
                                   std::expected<int, std::string>& result) {
    result = co_await runtime.run_blocking(BlockingClass::FileIo, std::move(job));
}

TEST(RuntimeBlocking, AJobThatThrowsReportsWhy) {
    struct Case {
        const char* name;
        std::function<int()> job;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"standard exception", []() -> int { throw std::runtime_error("disk gone"); }, "disk gone"},
        // An asio error raised by the job is the job's failure, not a cancellation of the
        // task that waits for it.
        {"asio system error", []() -> int { throw asio::system_error(asio::error::operation_aborted); },
         asio::system_error(asio::error::operation_aborted).what()},
        {"not an exception class", []() -> int { throw 7; }, std::string(kBackgroundTaskFailed)},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::expected<int, std::string> result = 0;
        Runtime runtime(2, 1, 1);
        ASSERT_TRUE(wait_finished(runtime.spawn(call_failing(runtime, row.job, result))));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.reason);
    }
}

TEST(RuntimeBlocking, AFileReadIsNotHeldUpByLongJobsThatFillTheirPool) {
    // Every long-job thread is taken by a job that waits for the gate, and one more waits in
    // line behind them; the file read still runs and its caller resumes.
    Runtime runtime(2, 1, 2);
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> long_jobs_started{0};
    std::vector<TaskHandle> long_jobs;
    for (int i = 0; i < 3; ++i) {
        long_jobs.push_back(runtime.spawn([](Runtime& rt, std::shared_future<void> wait_for,
                                             std::atomic<int>& started) -> asio::awaitable<void> {
            auto job = [wait_for, &started] {
                ++started;
                wait_for.wait();
            };
            co_await rt.run_blocking(BlockingClass::LongJob, std::move(job));
        }(runtime, opened, long_jobs_started)));
    }
    ASSERT_TRUE(wait_until([&] { return long_jobs_started.load() == 2; }));

    std::expected<int, std::string> read = std::unexpected(std::string("not run"));
    const auto reader =
        runtime.spawn([](Runtime& rt, std::expected<int, std::string>& out) -> asio::awaitable<void> {
            out = co_await rt.run_blocking(BlockingClass::FileIo, [] { return 7; });
        }(runtime, read));
    const bool read_finished = wait_finished(reader);
    EXPECT_EQ(long_jobs_started.load(), 2);
    gate.set_value();
    ASSERT_TRUE(read_finished);
    EXPECT_EQ(read, 7);
    for (const auto& job : long_jobs) {
        EXPECT_TRUE(wait_finished(job));
    }
}

// --- Runtime lifecycle ---------------------------------------------------------------------

asio::awaitable<void> meet(std::atomic<bool>& mine, const std::atomic<bool>& theirs, std::atomic<bool>& met) {
    mine = true;
    met = spin_until(theirs);
    co_return;
}

TEST(RuntimeLifecycle, DefaultPoolHasAtLeastTwoWorkers) {
    // Each task holds its worker until the other one runs, which one worker could never do.
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    std::atomic<bool> first_met{false};
    std::atomic<bool> second_met{false};
    Runtime runtime;
    const auto a = runtime.spawn(meet(first, second, first_met));
    const auto b = runtime.spawn(meet(second, first, second_met));
    ASSERT_TRUE(wait_finished(a));
    ASSERT_TRUE(wait_finished(b));
    EXPECT_TRUE(first_met);
    EXPECT_TRUE(second_met);
}

TEST(RuntimeLifecycle, ShutdownAbandonsPendingTasksAndIsIdempotent) {
    Probe probe;
    auto runtime = std::make_unique<Runtime>(2, 1, 1);
    const auto task = runtime->spawn(run_probed(probe, wait_on_steady_timer(probe)));
    ASSERT_TRUE(wait_until([&] { return probe.reached.load(); }));

    runtime->shutdown();
    runtime->shutdown();
    runtime.reset();

    // The frame of the abandoned task went with the runtime, so the handle reports it ended
    // and cancelling it does nothing.
    EXPECT_TRUE(task.is_finished());
    EXPECT_FALSE(probe.after);
    task.cancel();
}

TEST(RuntimeLifecycle, ShutdownDoesNotWaitForABlockingJobHeldUpBySomethingElse) {
    // A read the system holds up (a pipe, a stalled mount) must not hold up the exit.
    auto runtime = std::make_unique<Runtime>(2, 1, 1);
    std::promise<void> release;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    const auto task = runtime->spawn([](Runtime& rt, std::shared_future<void> gate, std::atomic<bool>& s,
                                        std::atomic<bool>& f) -> asio::awaitable<void> {
        auto job = [gate, &s, &f] {
            s = true;
            gate.wait();
            f = true;
        };
        co_await rt.run_blocking(BlockingClass::FileIo, std::move(job));
    }(*runtime, release.get_future().share(), started, finished));
    ASSERT_TRUE(wait_until([&] { return started.load(); }));
    runtime->shutdown();
    EXPECT_FALSE(finished.load());
    release.set_value();
    runtime.reset();
    EXPECT_TRUE(finished.load());
}

TEST(RuntimeLifecycle, GlobalRuntimeIsOneInstanceThatRunsTasks) {
    Runtime& global = Runtime::global();
    EXPECT_EQ(&global, &Runtime::global());
    std::atomic<int> steps{0};
    ASSERT_TRUE(wait_finished(global.spawn(count_after_yield(steps))));
    EXPECT_EQ(steps, 1);

    // Left waiting on purpose: the process must still exit without a hang or a crash.
    static Probe forgotten;
    global.spawn(run_probed(forgotten, wait_on_steady_timer(forgotten)));
}

// --- AsyncMutex ----------------------------------------------------------------------------

TEST(RuntimeAsyncMutexGuard, OwnsTheLockUntilItLetsGoOnce) {
    AsyncMutex a;
    AsyncMutex b;
    EXPECT_FALSE(AsyncMutex::Guard().owns_lock());

    auto first = a.try_lock();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->owns_lock());
    EXPECT_FALSE(a.try_lock().has_value());

    AsyncMutex::Guard moved(std::move(*first));
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    first.reset();
    EXPECT_FALSE(a.try_lock().has_value()) << "a moved-from guard released the lock";

    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    auto second = a.try_lock();
    ASSERT_TRUE(second.has_value());
    moved.unlock();
    EXPECT_FALSE(a.try_lock().has_value()) << "a second unlock released someone else's lock";

    // Move assignment lets go of the lock the target held and takes over the other one.
    auto other = b.try_lock();
    ASSERT_TRUE(other.has_value());
    *second = std::move(*other);
    EXPECT_TRUE(a.try_lock().has_value());
    EXPECT_FALSE(b.try_lock().has_value());
}

asio::awaitable<void> increment_many(AsyncMutex& mutex, int& counter, std::atomic<int>& inside,
                                     std::atomic<int>& overlaps, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        // The suspension inside the critical section lets other tasks run and queue up.
        const int seen = counter;
        co_await yield_once();
        counter = seen + 1;
        inside.fetch_sub(1);
    }
}

TEST(RuntimeAsyncMutex, ExcludesTasksUnderContention) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 200;
    AsyncMutex mutex;
    int counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    Runtime runtime(4, 1);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.push_back(runtime.spawn(increment_many(mutex, counter, inside, overlaps, kRounds)));
    }
    for (const auto& task : tasks) {
        ASSERT_TRUE(wait_finished(task));
    }
    EXPECT_EQ(counter, kTasks * kRounds);
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> take_turn(AsyncMutex& mutex, std::vector<int>& order, int id,
                                const std::atomic<bool>& gate) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    if (id == 0) {
        spin_until(gate);
    }
    co_await yield_once();
}

TEST(RuntimeAsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
    constexpr int kWaiters = 5;
    AsyncMutex mutex;
    std::vector<int> order;
    std::atomic<bool> gate{false};
    std::atomic<bool> queued{false};
    std::atomic<int> finished{0};
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    Runtime runtime(2, 1);

    // The waiters share one strand, so each runs until it is queued before the next starts,
    // and the marker posted last runs once all of them are in line.
    auto strand = asio::make_strand(runtime.executor());
    for (int id = 0; id < kWaiters; ++id) {
        asio::co_spawn(strand, take_turn(mutex, order, id, gate),
                       [&](const std::exception_ptr&) { ++finished; });
    }
    asio::post(strand, [&] { queued = true; });
    ASSERT_TRUE(wait_until([&] { return queued.load(); }));

    held.reset();
    // The lock went straight to the first waiter, which holds it until the gate opens, so a
    // newcomer cannot overtake the queue.
    EXPECT_FALSE(mutex.try_lock().has_value());
    gate = true;
    ASSERT_TRUE(wait_until([&] { return finished.load() == kWaiters; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock().has_value());
}

asio::awaitable<void> wait_for_lock(AsyncMutex& mutex, Probe& probe) {
    probe.reached = true;
    try {
        auto guard = co_await mutex.lock();
        probe.after = true;
    } catch (const asio::system_error& error) {
        probe.error = error.code();
    }
}

TEST(RuntimeAsyncMutex, ACancelledWaiterLeavesTheQueueAndTheNextOneGetsTheLock) {
    AsyncMutex mutex;
    Probe cancelled;
    Probe patient;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    Runtime runtime(2, 1);

    const auto quitter = runtime.spawn(wait_for_lock(mutex, cancelled));
    ASSERT_TRUE(wait_until([&] { return cancelled.reached.load(); }));
    const auto stayer = runtime.spawn(wait_for_lock(mutex, patient));
    ASSERT_TRUE(wait_until([&] { return patient.reached.load(); }));

    quitter.cancel();
    ASSERT_TRUE(wait_finished(quitter));
    EXPECT_FALSE(cancelled.after);
    EXPECT_EQ(cancelled.error, asio::error::operation_aborted);
    EXPECT_FALSE(stayer.is_finished());

    held.reset();
    ASSERT_TRUE(wait_finished(stayer));
    EXPECT_TRUE(patient.after);
    EXPECT_FALSE(patient.error);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(RuntimeAsyncMutex, ACancellationRacingTheHandOffEndsTheWaiterExactlyOnce) {
    // The stop request runs on a worker while the test thread hands the lock over, so each
    // round lets either side win. Whichever does, the waiter ends once, with the lock or with
    // operation_aborted, and the lock is free afterwards.
    constexpr int kRounds = 200;
    AsyncMutex mutex;
    auto probes = std::make_unique<Probe[]>(kRounds);
    Runtime runtime(2, 1);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Probe& probe = probes[static_cast<std::size_t>(round)];
        auto held = mutex.try_lock();
        ASSERT_TRUE(held.has_value());
        const auto task = runtime.spawn(wait_for_lock(mutex, probe));
        ASSERT_TRUE(wait_until([&] { return probe.reached.load(); }));

        task.cancel();
        held.reset();
        ASSERT_TRUE(wait_finished(task));
        EXPECT_NE(probe.after.load(), probe.error == asio::error::operation_aborted);
        EXPECT_TRUE(mutex.try_lock().has_value());
    }
}

// --- PeriodicTimer -------------------------------------------------------------------------

asio::awaitable<void> first_tick_of_an_hour(std::uint64_t& ticks) {
    PeriodicTimer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.tick();
    ticks = timer.ticks_done();
}

TEST(RuntimePeriodicTimer, FirstTickCompletesAtOnce) {
    // With an hour's period only a tick that needs no waiting can finish before the deadline.
    std::uint64_t ticks = 0;
    Runtime runtime(2, 1);
    ASSERT_TRUE(wait_finished(runtime.spawn(first_tick_of_an_hour(ticks))));
    EXPECT_EQ(ticks, 1U);
}

struct TickLog {
    Clock::time_point before;
    std::vector<Clock::time_point> done;
    std::uint64_t ticks = 0;
};

// Ticks, then holds its worker for three and a half periods, then ticks on.
asio::awaitable<void> tick_through_a_stall(TickLog& log, Clock::duration period, int ticks) {
    log.before = Clock::now();
    PeriodicTimer timer(co_await asio::this_coro::executor, period);
    const auto constructed = Clock::now();
    co_await timer.tick();
    log.done.push_back(Clock::now());
    std::this_thread::sleep_until(constructed + period * 7 / 2);
    for (int k = 1; k < ticks; ++k) {
        co_await timer.tick();
        log.done.push_back(Clock::now());
    }
    log.ticks = timer.ticks_done();
}

TEST(RuntimePeriodicTimer, CatchesUpMissedTicksWithoutShiftingTheSchedule) {
    constexpr auto kPeriod = 400ms; // long enough that a busy machine cannot blur the stall
    constexpr int kTicks = 6;
    TickLog log;
    Runtime runtime(2, 1);
    ASSERT_TRUE(wait_finished(runtime.spawn(tick_through_a_stall(log, kPeriod, kTicks))));
    ASSERT_EQ(log.done.size(), static_cast<std::size_t>(kTicks));
    EXPECT_EQ(log.ticks, static_cast<std::uint64_t>(kTicks));

    // Completion times in periods from log.before, which is no later than the timer's start,
    // so tick k is due at k or a hair later on this scale.
    const auto periods_at = [&](int k) {
        return std::chrono::duration<double>(log.done[static_cast<std::size_t>(k)] - log.before) / kPeriod;
    };
    // No tick completes before its due time, the stall included.
    for (int k = 0; k < kTicks; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(periods_at(k), k);
    }
    // Ticks 1 to 3 fell due during the stall and fire back to back when it ends, half a
    // period before tick 4 is due. A timer that counted from the late ticks, or skipped the
    // missed ones, would still be waiting then.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(periods_at(k), 4);
    }
}

} // namespace

// --- The serial thread ---------------------------------------------------------------------

TEST(SerialThread, FinishLetsQueuedJobsRunInOrderAndJoins) {
    SerialThread line;
    std::vector<int> order;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    line.post([opened] { opened.wait(); });
    for (int i = 0; i < 5; ++i) {
        line.post([&order, i] { order.push_back(i); });
    }
    gate.set_value();
    EXPECT_TRUE(line.finish(std::chrono::minutes(1)));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // Once finished, nothing more runs.
    line.post([&order] { order.push_back(99); });
    EXPECT_TRUE(line.finish(std::chrono::minutes(1)));
    EXPECT_EQ(order.size(), 5U);
}

TEST(SerialThread, AStuckJobDoesNotHoldUpFinishBeyondItsBound) {
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<bool> started{false};
    auto after_stuck = std::make_shared<std::atomic<bool>>(false);
    {
        SerialThread line;
        line.post([opened, &started] {
            started = true;
            opened.wait();
        });
        line.post([after_stuck] { *after_stuck = true; });
        ASSERT_TRUE(wait_until([&] { return started.load(); }));
        EXPECT_FALSE(line.finish(std::chrono::milliseconds(20)));
    }
    // The job left behind ends when its wait does, and the one queued behind it never runs.
    gate.set_value();
    EXPECT_FALSE(after_stuck->load());
}
