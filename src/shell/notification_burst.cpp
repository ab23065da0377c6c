/*
 * Passes notifications on while the burst limit admits them and counts the others for one later
 * summary. notify asks the limit and, when it returns a delay, starts a timer; on_summary_due then
 * collects the count held back and raises the summary. Both work on the shared State, which the
 * timer holds only weakly.
 */
#include "shell/notification_burst.hpp"

#include "support/callback_guard.hpp"
#include "support/weak_user_data.hpp"
#include "tab/burst_limit.hpp"

#include <chrono>
#include <fmt/format.h>
#include <glib.h>

namespace tessalune::shell {

struct NotificationBurst::State {
    std::shared_ptr<services::DesktopNotifier> notifier;
    Summary summary;
    tab::BurstLimit limit;
    guint timer = 0;
};

namespace {

gboolean on_summary_due(gpointer data) {
    guard_callback("A notification summary", [&] {
        auto state = peek_weak_user_data<NotificationBurst::State>(data);
        if (!state) {
            return;
        }
        // The source ends with this call, so the destructor must not find its id and remove it
        // again.
        state->timer = 0;
        // Takes the count held back since the last summary; with none, nothing is shown.
        const auto held = state->limit.take_held_back(tab::BurstLimit::Clock::now());
        if (held == 0) {
            return;
        }
        const auto& summary = state->summary;
        // One tag for the kind: a later summary replaces this one instead of piling up.
        state->notifier->notify(
            bridge::Notification{summary.title(held), "", "tessalune", "", "burst:" + summary.kind},
            summary.actions, nullptr, summary.category);
    });
    return G_SOURCE_REMOVE;
}

} // namespace

NotificationBurst::NotificationBurst(std::shared_ptr<services::DesktopNotifier> notifier, Summary summary)
    : m_state(std::make_shared<State>(State{std::move(notifier), std::move(summary), {}, 0})) {}

NotificationBurst::~NotificationBurst() {
    if (m_state->timer != 0) {
        g_source_remove(m_state->timer);
    }
}

bool NotificationBurst::notify(const bridge::Notification& notification,
                               std::vector<services::DesktopNotifier::Action> actions,
                               std::shared_ptr<services::DesktopNotifier::Handle> handle,
                               std::string_view category) {
    const auto admission = m_state->limit.admit(tab::BurstLimit::Clock::now());
    if (admission.show) {
        m_state->notifier->notify(notification, std::move(actions), std::move(handle), category);
        return true;
    }
    if (admission.summary_in) {
        // Rounded up, so the timer cannot fire before the limit's time: 1500.2 ms becomes 1501.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*admission.summary_in).count();
        m_state->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_summary_due,
                                            new_weak_user_data(m_state), free_weak_user_data<State>);
    }
    // The notification itself is dropped here, with its actions and handle; only its count lives
    // on.
    return false;
}

} // namespace tessalune::shell
