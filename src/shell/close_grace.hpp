#pragma once

#include <functional>
#include <glib.h>

namespace tessalune::shell {

// A window's close that goes ahead: the window hides at once, and is destroyed when what was
// emitted to its page on the way out (the close's own event above all) has reached the page,
// or after kCloseGraceMs, whatever the page does. UI thread only.
class CloseGrace {
public:
    static constexpr guint kCloseGraceMs = 2000;

    explicit CloseGrace(std::function<void()> destroy) : m_destroy(std::move(destroy)) {}
    ~CloseGrace();
    CloseGrace(const CloseGrace&) = delete;
    CloseGrace& operator=(const CloseGrace&) = delete;

    bool closing() const { return m_closing; }

    // Starts the wait; the caller then hands finish() to whatever tells it the page has its events.
    void start();
    // Destroys the window now; the wait's bound is cancelled. Once.
    void finish();

private:
    std::function<void()> m_destroy;
    guint m_timer = 0;
    bool m_closing = false;
    bool m_finished = false;
};

} // namespace tessalune::shell
