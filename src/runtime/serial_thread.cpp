#include "runtime/serial_thread.hpp"

#include "support/logging.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tessalune::runtime {

struct SerialThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> jobs;
    bool running_job = false;
    bool stopping = false;
    std::optional<bool> finished;
};

namespace {

void run_jobs(const std::shared_ptr<SerialThread::State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->jobs.empty()) {
            return;
        }
        auto job = std::move(state->jobs.front());
        state->jobs.pop_front();
        state->running_job = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& error) {
            // Jobs answer their callers themselves; one that throws is a fault, logged once.
            logging::error(logging::Target::Desktop, std::string("a serial job failed: ") + error.what());
        } catch (...) {
            // Nothing may leave a thread's function: that would end the program.
            logging::error(logging::Target::Desktop, "a serial job failed: an unknown exception");
        }
        // Released outside the lock: a job's captures may answer a caller as they go.
        job = nullptr;
        lock.lock();
        state->running_job = false;
        state->changed.notify_all();
    }
}

} // namespace

SerialThread::SerialThread()
    : m_state(std::make_shared<State>()),
      // The thread holds the state too, so a thread left behind by finish() never outlives it.
      m_thread([state = m_state] { run_jobs(state); }) {}

SerialThread::~SerialThread() {
    finish(std::chrono::milliseconds(0));
}

void SerialThread::post(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->stopping) {
            return;
        }
        m_state->jobs.push_back(std::move(job));
    }
    m_state->changed.notify_all();
}

bool SerialThread::finish(std::chrono::milliseconds limit) {
    std::deque<std::move_only_function<void()>> dropped;
    std::unique_lock lock(m_state->mutex);
    if (m_state->finished) {
        return *m_state->finished;
    }
    const bool idle = m_state->changed.wait_for(
        lock, limit, [&] { return m_state->jobs.empty() && !m_state->running_job; });
    m_state->stopping = true;
    dropped = std::move(m_state->jobs);
    m_state->finished = idle;
    lock.unlock();
    m_state->changed.notify_all();
    if (idle) {
        // Nothing runs and nothing is queued, so the thread ends at once.
        m_thread.join();
    } else {
        m_thread.detach();
    }
    return idle;
}

} // namespace tessalune::runtime
