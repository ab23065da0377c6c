#pragma once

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
// object GLib is tearing down or throw where nothing may. So the fallback is queued on the main
// context that was the thread's default when the answer was made, and runs there, guarded, as an
// ordinary callback. Used on that context's thread only.
template <class... Args>
class AnswerOnce {
public:
    using Fn = std::move_only_function<void(Args...)>;

    AnswerOnce(Fn fn, std::decay_t<Args>... fallback)
        : m_fn(std::move(fn)), m_fallback(std::move(fallback)...),
          m_context(g_main_context_ref_thread_default()) {}
    AnswerOnce(AnswerOnce&& other) noexcept
        : m_fn(std::exchange(other.m_fn, nullptr)), m_fallback(std::move(other.m_fallback)),
          m_context(std::exchange(other.m_context, nullptr)) {}
    AnswerOnce(const AnswerOnce&) = delete;
    AnswerOnce& operator=(const AnswerOnce&) = delete;
    AnswerOnce& operator=(AnswerOnce&&) = delete;
    ~AnswerOnce() {
        if (m_fn) {
            queue_fallback();
        }
        if (m_context != nullptr) {
            g_main_context_unref(m_context);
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
    struct Queued {
        Fn fn;
        std::tuple<std::decay_t<Args>...> args;
    };

    void queue_fallback() noexcept {
        guard_callback("Queueing the answer of a dropped callback", [&] {
            auto* queued = new Queued{std::exchange(m_fn, nullptr), std::move(m_fallback)};
            GSource* source = g_idle_source_new();
            g_source_set_callback(source, &AnswerOnce::run_queued, queued,
                                  [](gpointer data) { delete static_cast<Queued*>(data); });
            g_source_attach(source, m_context);
            g_source_unref(source);
        });
    }

    static gboolean run_queued(gpointer data) {
        auto* queued = static_cast<Queued*>(data);
        guard_callback("The answer of a dropped callback",
                       [&] { std::apply(queued->fn, std::move(queued->args)); });
        return G_SOURCE_REMOVE;
    }

    Fn m_fn;
    std::tuple<std::decay_t<Args>...> m_fallback;
    GMainContext* m_context;
};

} // namespace tessalune
