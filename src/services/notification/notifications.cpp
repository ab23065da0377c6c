/*
 * Decides whether, where and in what form a notification appears, and carries button presses back
 * to the front end. A message is reduced to the user's content level, counted against a flood
 * limit if it came from the page, then sent to the portal when that can return a typed reply,
 * otherwise to the notification service. Downloads have their own limit and go straight to the
 * service. Everything works on one State, which timers and button callbacks hold weakly. Replies
 * typed while no front end is loaded wait there until front_end_loaded sends them.
 */
#include "services/notification/notifications.hpp"

#include "settings/notification_content.hpp"
#include "settings/settings_store.hpp"
#include "support/callback_guard.hpp"
#include "support/i18n.hpp"
#include "support/weak_user_data.hpp"

#include <chrono>
#include <deque>
#include <glib.h>
#include <map>

namespace tessalune::services {

namespace {

// The summaries of a flood, one tag per kind, so each replaces the one before it.
constexpr const char* kPageSummaryTag = "burst:notifications";
constexpr const char* kDownloadSummaryTag = "burst:downloads";
// The notice that a reply waits for the front end, raised once per wait.
constexpr const char* kHeldReplyTag = "reply:held";
constexpr guint kHeldReplyNoticeSeconds = 10;
constexpr const char* kClickAction = "default";

} // namespace

// The notifications of one kind that pass a flood limit, and the summary due for the rest.
struct Flood {
    // The coalescer counts and remembers, the timer says when the summary is due, and summarize
    // raises it. The timer is a GLib source id, 0 while none is pending.
    Coalescer coalescer;
    guint timer = 0;
    std::function<void(const Coalescer::Held&)> summarize;
};

struct Notifications::State {
    explicit State(Host given)
        : host(std::move(given)), notifier([present = host.present_main_window] {
              if (present) {
                  present();
              }
          }) {}

    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Must stay declared before the notifier, whose initializer copies a callback out of it;
    // members are initialized in declaration order.
    Host host;
    DesktopNotifier notifier;
    PortalNotifier portal;
    Flood page;
    Flood downloads;
    // Replies the front end has not heard yet, because none is loaded; never dropped.
    std::deque<Json> held_replies;
    // Source id of the pending held-reply notice, 0 when there is none.
    guint held_timer = 0;
    // Per tag, the raise that counts: a raise waiting for the portal's answer is dropped when
    // another raise or a withdrawal of its tag comes first.
    std::map<std::string, std::uint64_t, std::less<>> generation;
    // Tags whose notification is on the portal rather than on the notification service.
    std::map<std::string, bool, std::less<>> on_portal;
};

namespace {

using HomeState = Notifications::State;

gboolean on_summary_due(gpointer data);

// User data of a summary timer. The member pointer says which of the two floods it serves, and the
// weak reference keeps a pending timer from prolonging the State's life.
struct FloodTimer {
    std::weak_ptr<HomeState> state;
    Flood HomeState::*flood;
};

// Counts the notification into its kind's flood; true when it may show now.
bool admit(const std::shared_ptr<HomeState>& state, Flood HomeState::*which,
           const bridge::Notification& notification) {
    auto& flood = (*state).*which;
    const auto admission = flood.coalescer.admit(notification, Coalescer::Clock::now());
    if (admission.show) {
        return true;
    }
    // One timer covers the whole burst: while it is pending, further notifications are only
    // counted. Its id must be 0 before another can start.
    if (admission.summary_in && flood.timer == 0) {
        // Rounded up, so a wait of 1500.2 ms becomes 1501 and the timer does not fire before the
        // summary is due.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*admission.summary_in).count();
        flood.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_summary_due,
                                         new FloodTimer{state, which},
                                         [](gpointer data) { delete static_cast<FloodTimer*>(data); });
    }
    return false;
}

gboolean on_summary_due(gpointer data) {
    guard_callback("A notification summary", [&] {
        const auto* timer = static_cast<FloodTimer*>(data);
        auto state = timer->state.lock();
        if (!state) {
            return;
        }
        auto& flood = (*state).*(timer->flood);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first. A stale id
        // would block the next timer and make the destructor remove a source that is gone.
        flood.timer = 0;
        const auto held = flood.coalescer.take_held(Coalescer::Clock::now());
        if (held.count > 0 && flood.summarize) {
            flood.summarize(held);
        }
    });
    return G_SOURCE_REMOVE;
}

// Takes a tag off both places it may be shown. An empty tag names no notification and is ignored.
void withdraw_tag(HomeState& state, std::string_view tag) {
    if (tag.empty()) {
        return;
    }
    // Makes a raise of this tag that still waits for the portal's answer find a newer number and
    // drop itself.
    ++state.generation[std::string(tag)];
    state.notifier.withdraw(tag);
    if (const auto it = state.on_portal.find(tag); it != state.on_portal.end()) {
        state.on_portal.erase(it);
        state.portal.remove(std::string(tag));
    }
}

Json chat_payload(const std::string& chat) {
    Json payload = Json::object();
    payload["chat"] = chat;
    return payload;
}

// The user answered one chat: the front end hears it now, or as soon as one is loaded. The
// text goes nowhere else: no log line, no notification.
void deliver_reply(const std::shared_ptr<HomeState>& state, const std::string& chat, std::string text) {
    auto payload = chat_payload(chat);
    payload["text"] = std::move(text);
    // A reply goes out directly only when none is waiting; otherwise it queues behind the earlier
    // ones, so the front end hears them in the order they were typed. A host without a
    // front_end_loaded callback counts as not loaded.
    if (state->held_replies.empty() && state->host.front_end_loaded && state->host.front_end_loaded()) {
        state->host.emit(kReplyEvent, payload);
        return;
    }
    state->held_replies.push_back(std::move(payload));
    // Replies held while a notice is pending share its timer.
    if (state->held_timer != 0) {
        return;
    }
    state->held_timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHeldReplyNoticeSeconds,
        [](gpointer data) -> gboolean {
            guard_callback("A held reply", [&] {
                auto held = peek_weak_user_data<HomeState>(data);
                if (!held) {
                    return;
                }
                held->held_timer = 0;
                if (held->held_replies.empty()) {
                    return;
                }
                // Goes straight to the notifier, past the flood limits and the portal, and carries
                // none of the reply's text.
                bridge::Notification notice;
                notice.title = i18n::tr("Your reply will be sent when Tessalune is back online");
                notice.icon = settings::kMessageIcon;
                notice.tag = kHeldReplyTag;
                held->notifier.notify(notice);
            });
            return G_SOURCE_REMOVE;
        },
        new_weak_user_data(state), free_weak_user_data<HomeState>);
}

// What each button of a message notification does; every one takes the notification away, as
// the user has dealt with it. The unread count is the front end's to change.
struct Responses {
    // Weak because the notifier and the portal, which are given these callbacks, belong to the
    // State; a strong reference would form a cycle.
    std::weak_ptr<HomeState> weak;
    std::string tag;
    std::vector<std::string> chats;

    void done(HomeState& state) const { withdraw_tag(state, tag); }

    void open() const {
        if (auto state = weak.lock()) {
            done(*state);
            if (state->host.present_main_window) {
                state->host.present_main_window();
            }
            // With several chats there is no single one to open, so the window just comes forward
            // and no event is sent.
            if (chats.size() == 1) {
                state->host.emit(kOpenEvent, chat_payload(chats.front()));
            }
        }
    }

    void mark_read() const {
        if (auto state = weak.lock()) {
            done(*state);
            Json payload = Json::object();
            // Sends the whole list, so a notification for chats "a" and "b" marks both in one
            // event.
            payload["chats"] = chats;
            state->host.emit(kMarkReadEvent, payload);
        }
    }

    void reply(std::string text) const {
        if (auto state = weak.lock()) {
            done(*state);
            // Taking the first chat relies on offer_actions, which grants a reply only when there
            // is exactly one.
            deliver_reply(state, chats.front(), std::move(text));
        }
    }
};

// Called only when the offer's reply way is Portal, which is why the "Reply" button is added
// unconditionally.
void raise_on_portal(const std::shared_ptr<HomeState>& state, const bridge::Notification& shown,
                     const Offer& offer) {
    const Responses responses{state, shown.tag, shown.chats};
    std::vector<PortalNotifier::Button> buttons{{"reply", i18n::tr("Reply"), PortalNotifier::kReplyWithText}};
    if (offer.mark_read) {
        buttons.push_back({"mark-read", i18n::tr("Mark as read"), ""});
    }
    // Records where the tag is shown, so that a later withdrawal or a raise on the service knows
    // to remove it from the portal.
    state->on_portal[shown.tag] = true;
    state->portal.add(shown.tag, shown, std::move(buttons),
                      [responses](const std::string& action, std::optional<std::string> text) {
                          // A "reply" action that arrives without text is ignored, since there is
                          // nothing to deliver.
                          if (action == "reply" && text) {
                              responses.reply(std::move(*text));
                          } else if (action == "mark-read") {
                              responses.mark_read();
                          } else if (action == kClickAction) {
                              responses.open();
                          }
                      });
}

void raise_on_service(const std::shared_ptr<HomeState>& state, const bridge::Notification& shown,
                      const Offer& offer) {
    // If the tag's previous notification went to the portal, it is removed first. The service's
    // own replacement by tag cannot reach it there, and both would stay on screen.
    if (const auto it = state->on_portal.find(shown.tag); it != state->on_portal.end()) {
        state->on_portal.erase(it);
        state->portal.remove(shown.tag);
    }
    // Without chats there is nothing for buttons to act on, so the notification keeps the
    // notifier's default click.
    if (shown.chats.empty()) {
        state->notifier.notify(shown);
        return;
    }
    using ShownOn = DesktopNotifier::ShownOn;
    const Responses responses{state, shown.tag, shown.chats};
    std::vector<DesktopNotifier::Action> actions{
        {kClickAction, i18n::tr("Open"), [responses] { responses.open(); }, ShownOn::Every, nullptr},
    };
    // Both reply buttons are passed along and the service's capabilities pick at most one, as
    // their conditions exclude each other. The plain one has no text to send, so it opens the chat
    // instead.
    if (offer.reply == ReplyWay::Service) {
        actions.push_back({"inline-reply", i18n::tr("Reply"), nullptr, ShownOn::InlineReply,
                           [responses](std::string text) { responses.reply(std::move(text)); }});
        actions.push_back({"reply", i18n::tr("Reply"), [responses] { responses.open(); },
                           ShownOn::ActionsWithoutInlineReply, nullptr});
    }
    if (offer.mark_read) {
        actions.push_back({"mark-read", i18n::tr("Mark as read"), [responses] { responses.mark_read(); },
                           ShownOn::Actions, nullptr});
    }
    state->notifier.notify(shown, std::move(actions));
}

// A message notification that may show now, reduced to the content level already.
void send_message(const std::shared_ptr<HomeState>& state, const bridge::Notification& shown,
                  settings::NotificationContent content) {
    // Numbers this raise. If it gets 4 and a withdrawal or newer raise of the tag makes it 5
    // before the portal answers, the callback below sees the mismatch and shows nothing.
    const auto generation = ++state->generation[shown.tag];
    // Passing false asks whether a reply is allowed at all. If not, the portal has nothing to add
    // and the notification goes out at once.
    const auto offer = offer_actions(shown, content, false);
    if (offer.reply != ReplyWay::Service) {
        raise_on_service(state, shown, offer);
        return;
    }
    // A reply could go through the portal: ask it first; the raise goes out with its answer.
    std::weak_ptr<HomeState> weak = state;
    state->portal.takes_replies([weak, shown, content, generation](bool portal) {
        auto current = weak.lock();
        if (!current || current->generation[shown.tag] != generation) {
            return;
        }
        // Worked out again now that the portal's answer is known; the result can only move the
        // reply from Service to Portal.
        const auto answered = offer_actions(shown, content, portal);
        if (answered.reply == ReplyWay::Portal) {
            raise_on_portal(current, shown, answered);
        } else {
            raise_on_service(current, shown, answered);
        }
    });
}

} // namespace

Notifications::Notifications(Host host) : m_state(std::make_shared<HomeState>(std::move(host))) {
    // Weak because the State owns the function that captures it. The downloads' summary is set in
    // raise_download, which is given its buttons.
    std::weak_ptr<HomeState> weak = m_state;
    m_state->page.summarize = [weak](const Coalescer::Held& held) {
        if (auto state = weak.lock()) {
            state->notifier.notify(message_summary(held.latest, held.count, kPageSummaryTag));
        }
    };
}

// Removing a source also frees its user data through the destroy function it was registered with.
Notifications::~Notifications() {
    for (auto* timer : {&m_state->page.timer, &m_state->downloads.timer, &m_state->held_timer}) {
        if (*timer != 0) {
            g_source_remove(std::exchange(*timer, 0));
        }
    }
}

void Notifications::raise(const bridge::Notification& notification) {
    // What the user chose to withhold is taken out here, before anything else sees it.
    const auto content = settings::SettingsStore::instance().notification_content();
    const auto shown = settings::shown_content(notification, content);
    // Other notifications skip the limit. The reduced copy is what gets counted, so a later
    // summary cannot reveal text the user withheld.
    if (notification.from_page && !admit(m_state, &State::page, shown)) {
        return;
    }
    send_message(m_state, shown, content);
}

// Shares the page's flood with raise, so both draw on one limit. On false the actions and the
// handle were not passed to the notifier, and the notification is represented only by the summary.
bool Notifications::raise_web(const bridge::Notification& notification,
                              std::vector<DesktopNotifier::Action> actions,
                              std::shared_ptr<DesktopNotifier::Handle> handle) {
    const auto shown =
        settings::shown_content(notification, settings::SettingsStore::instance().notification_content());
    if (!admit(m_state, &State::page, shown)) {
        return false;
    }
    m_state->notifier.notify(shown, std::move(actions), std::move(handle));
    return true;
}

void Notifications::raise_download(const bridge::Notification& notification,
                                   std::vector<DesktopNotifier::Action> actions, std::string_view category,
                                   std::vector<DesktopNotifier::Action> summary_actions) {
    // Set on the first call only, so the summary buttons given then serve every later summary and
    // those of later calls are unused.
    if (!m_state->downloads.summarize) {
        std::weak_ptr<HomeState> weak = m_state;
        m_state->downloads.summarize = [weak, summary_actions =
                                                  std::move(summary_actions)](const Coalescer::Held& held) {
            if (auto state = weak.lock()) {
                bridge::Notification summary;
                // Counts all held downloads because the title names none: 3 held give "and 3 more
                // downloads", where message_summary would subtract the one it names.
                summary.title = i18n::count_text("and {} more download", "and {} more downloads", held.count);
                summary.icon = held.latest.icon;
                summary.tag = kDownloadSummaryTag;
                // The actions are copied, not moved, since this function runs again for each later
                // burst.
                state->notifier.notify(summary, summary_actions, nullptr, "transfer.complete");
            }
        };
    }
    if (admit(m_state, &State::downloads, notification)) {
        m_state->notifier.notify(notification, std::move(actions), nullptr, category);
    }
}

void Notifications::withdraw(std::string_view tag) {
    withdraw_tag(*m_state, tag);
}

void Notifications::withdraw(const std::shared_ptr<DesktopNotifier::Handle>& handle) {
    m_state->notifier.withdraw(handle);
}

// Sends the waiting replies in the order they were typed. The notice's timer is cancelled first,
// so it cannot announce a wait that is over.
void Notifications::front_end_loaded() {
    if (m_state->held_timer != 0) {
        g_source_remove(std::exchange(m_state->held_timer, 0));
    }
    if (m_state->held_replies.empty()) {
        return;
    }
    // The queue is emptied before the first emit, so a call that leads back here finds nothing to
    // send twice.
    auto held = std::exchange(m_state->held_replies, {});
    for (const auto& payload : held) {
        m_state->host.emit(kReplyEvent, payload);
    }
    m_state->notifier.withdraw(kHeldReplyTag);
}

} // namespace tessalune::services
