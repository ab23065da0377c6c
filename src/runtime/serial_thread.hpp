#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tessalune::runtime {

// One thread of its own that runs jobs in the order they were handed over, for calls that must
// keep their order and may block for as long as a user takes to answer a prompt (the keyring).
// finish() joins it within a bound, so a call stuck in another process cannot hold up the exit.
class SerialThread {
public:
    SerialThread();
    // Finishes without waiting for anything: jobs not yet started are dropped.
    ~SerialThread();
    SerialThread(const SerialThread&) = delete;
    SerialThread& operator=(const SerialThread&) = delete;

    // Any thread. After finish() the job is dropped unrun.
    void post(std::move_only_function<void()> job);

    // Lets the jobs handed over so far run, for at most limit, then stops the thread. True when
    // the thread was joined; false when a job was still running at the limit: the thread is left
    // to end with its job or with the process, and runs nothing after that job. Idempotent; a
    // second call answers as the first did.
    bool finish(std::chrono::milliseconds limit);

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace tessalune::runtime
