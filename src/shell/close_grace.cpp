/*
 * Bounds the wait between a window's close and its destruction: start() arms a timer, and
 * whichever comes first, the timer or a caller's finish(), runs the destroy callback.
 */
#include "shell/close_grace.hpp"

#include "support/callback_guard.hpp"
#include "support/logging.hpp"

#include <utility>

namespace tessalune::shell {

CloseGrace::~CloseGrace() {
    if (m_timer != 0) {
        g_source_remove(std::exchange(m_timer, 0U));
    }
}

void CloseGrace::start() {
    m_closing = true;
    m_timer = g_timeout_add(
        kCloseGraceMs,
        [](gpointer self) -> gboolean {
            guard_callback("A window's close", [&] {
                auto& grace = *static_cast<CloseGrace*>(self);
                // This source ends by returning G_SOURCE_REMOVE, so its id is cleared first to
                // keep finish() from removing it too.
                grace.m_timer = 0;
                logging::warn(logging::Target::Desktop,
                              "The page did not take its last events in time; closing the window anyway");
                grace.finish();
            });
            return G_SOURCE_REMOVE;
        },
        this);
}

void CloseGrace::finish() {
    if (m_timer != 0) {
        g_source_remove(std::exchange(m_timer, 0U));
    }
    if (!std::exchange(m_finished, true) && m_destroy) {
        m_destroy();
    }
}

} // namespace tessalune::shell
