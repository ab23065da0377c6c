#pragma once

#include <string_view>

namespace tessalune::startup_trace {

// A start-up step for the start-up benchmark's timeline (bench/startup/run.py): when the
// environment variable TESSALUNE_STARTUP_TRACE is set and not empty, one line
// "tessalune-startup SECONDS STEP" goes to standard error, SECONDS being CLOCK_MONOTONIC (the
// clock the benchmark reads too) with microseconds. Otherwise nothing is done but one test of a
// flag read once. Any thread.
void mark(std::string_view step);

} // namespace tessalune::startup_trace
