#pragma once

#include "support/logging.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace tessalune {

namespace detail {

// Logs what a guarded callback threw. Never throws itself: out of memory even for the log line,
// nothing more can be said.
inline void log_callback_failure(std::string_view where, std::string_view what) noexcept {
    try {
        logging::warn(logging::Target::Desktop, std::string(where) + " failed: " + std::string(what));
    } catch (...) {
    }
}

} // namespace detail

// Runs the body of a function that C code (GLib, GTK, WebKit, libsecret, curl) calls. Nothing
// may unwind through C frames, so whatever is thrown ends here: it is logged once, with where
// it happened, and the callback answers fallback.
template <class R, class F>
R guard_callback(std::string_view where, R fallback, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& error) {
        detail::log_callback_failure(where, error.what());
    } catch (...) {
        detail::log_callback_failure(where, "an exception of unknown type");
    }
    return fallback;
}

template <class F>
void guard_callback(std::string_view where, F&& body) noexcept {
    guard_callback(where, 0, [&] {
        std::forward<F>(body)();
        return 0;
    });
}

} // namespace tessalune
