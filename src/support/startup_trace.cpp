/*
 * Prints a timing line to standard error for each marked step, pairing the monotonic clock with
 * the calling thread's CPU time, once the environment switches it on.
 */
#include "support/startup_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tessalune::startup_trace {

namespace {

bool enabled() {
    // Initialised once, on the first call, even when threads race to it; changing the variable
    // later has no effect.
    static const bool on = [] {
        const char* value = std::getenv("TESSALUNE_STARTUP_TRACE");
        return value != nullptr && *value != '\0';
    }();
    return on;
}

} // namespace

void mark(std::string_view step) {
    if (!enabled()) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec worked{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &worked);
    // One write of one line, so lines from several threads do not mix.
    std::fprintf(stderr, "tessalune-startup %lld.%06ld %lld.%06ld %.*s\n", static_cast<long long>(now.tv_sec),
                 now.tv_nsec / 1000, static_cast<long long>(worked.tv_sec), worked.tv_nsec / 1000,
                 static_cast<int>(step.size()), step.data());
}

} // namespace tessalune::startup_trace
