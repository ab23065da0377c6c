#pragma once

#include "runtime/main_thread.hpp"
#include "support/callback_guard.hpp"

#include <functional>
#include <glib.h>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessalune {

// A callback that answers exactly once, for state that C code holds and may drop unanswered: a
// dialog destroyed with its window, a signal's user data freed without a response, a GIO
// callback whose body threw. Dropped unanswered, it still answers once, with the fallback given
// when it was made; but never from its destructor. A destructor runs inside a GDestroyNotify or
// a GClosureNotify, or while an exception unwinds, and a user callback there could re-enter the
// object GLib is tearing down or throw where nothing may. So the fallback is queued for the UI
// thread through its one door (queue_on_main, at idle priority) and runs there, guarded, as an
// ordinary callback. Used on the UI thread only.
template <class... Args>
class AnswerOnce {
public:
    using Fn = std::move_only_function<void(Args...)>;

    AnswerOnce(Fn fn, std::decay_t<Args>... fallback)
        : m_fn(std::move(fn)), m_fallback(std::move(fallback)...) {}
    AnswerOnce(AnswerOnce&& other) noexcept
        : m_fn(std::exchange(other.m_fn, nullptr)), m_fallback(std::move(other.m_fallback)) {}
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    AnswerOnce& operator=(AnswerOnce&&) = delete;
    ~AnswerOnce() {
        if (m_fn) {
            queue_fallback();
        }
    }

    // Answers, the first time only; later calls do nothing.
    void operator()(Args... args) {
        if (auto fn = std::exchange(m_fn, nullptr)) {
            fn(std::forward<Args>(args)...);
        }
    }

    bool pending() const { return static_cast<bool>(m_fn); }

private:
    void queue_fallback() noexcept {
        guard_callback("Queueing the answer of a dropped callback", [&] {
            runtime::queue_on_main(
                [fn = std::exchange(m_fn, nullptr), args = std::move(m_fallback)]() mutable {
                    guard_callback("The answer of a dropped callback",
                                   [&] { std::apply(fn, std::move(args)); });
                },
                G_PRIORITY_DEFAULT_IDLE);
        });
    }

    Fn m_fn;
    std::tuple<std::decay_t<Args>...> m_fallback;
};

} // namespace tessalune
