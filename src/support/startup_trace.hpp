#pragma once

#include <string_view>

namespace tessalune::startup_trace {

// A start-up step for the start-up benchmark's timeline (bench/startup/run.py): when the
// environment variable TESSALUNE_STARTUP_TRACE is set and not empty, one line
// "tessalune-startup SECONDS WORK STEP" goes to standard error, SECONDS being CLOCK_MONOTONIC (the
// clock the benchmark reads too) and WORK the calling thread's CPU time so far, both with
// microseconds. The thread's CPU time shows what a step costs the UI thread itself, which other
// programs on the machine change far less than the time. Otherwise nothing is done but one test
// of a flag read once. Any thread.
void mark(std::string_view step);

} // namespace tessalune::startup_trace
