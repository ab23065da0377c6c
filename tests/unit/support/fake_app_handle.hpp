#pragma once

#include "bridge/app_handle.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessalune::testing {

// A tray icon held in memory: it records every tooltip it was given and the thread that gave it.
class FakeTray : public bridge::TrayController {
public:
    void set_tooltip(std::string_view text) override {
        tooltips.emplace_back(text);
        threads.push_back(std::this_thread::get_id());
    }

    std::vector<std::string> tooltips;
    std::vector<std::thread::id> threads;
};

// True on a thread that plays the UI thread for the moment: a test's InlineUiExecutor sets it
// while it runs a synchronous command, as the shell's main loop owns its context then.
inline bool& playing_ui_thread() {
    thread_local bool playing = false;
    return playing;
}

// A test double for the desktop, which unit tests cannot have: it records emitted events,
// focus questions and notifications, and plays the UI thread with a thread of its own that
// runs what run_on_main queues, in order (at once when the caller plays the UI thread already,
// as the shell does). The main window's focus is whatever the test sets (nullopt: there is no
// main window).
class FakeAppHandle : public bridge::AppHandle, private bridge::WindowView {
public:
    struct Event {
        std::string name;
        std::string payload; // compact JSON
    };

    FakeAppHandle() : m_ui([this] { ui_loop(); }) {}

    ~FakeAppHandle() override {
        if (std::this_thread::get_id() == m_ui.get_id()) {
            // The last reference went with a function this thread ran: the thread cannot join
            // itself. It ends as soon as the function is gone, touching nothing of this object.
            destroyed_on_this_thread() = true;
            m_ui.detach();
            return;
        }
        stop();
    }

    // Ends the UI thread once it has run what is queued; what is queued later never runs. A
    // harness calls it before its runtime goes, as the shell's main loop ends before the runtime:
    // a function that has just completed a task's wait still lets go of the task's executor
    // on this thread after the task has resumed.
    void stop() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        if (m_ui.joinable() && std::this_thread::get_id() != m_ui.get_id()) {
            m_ui.join();
        }
    }

    FakeAppHandle(const FakeAppHandle&) = delete;
    FakeAppHandle& operator=(const FakeAppHandle&) = delete;

    // From now on every emission and every hand-over to the UI thread throws, as a desktop
    // that fails under the caller would.
    void fail_calls(bool fail) { m_fail_calls = fail; }

    void emit(std::string_view event, const Json& payload) override {
        if (m_fail_calls) {
            throw std::runtime_error("the desktop failed to take the event");
        }
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back({std::string(event), payload.dump()});
        }
        m_changed.notify_all();
    }

    void run_on_main(std::move_only_function<void(bridge::WindowView&)> fn) override {
        if (m_fail_calls) {
            throw std::runtime_error("the desktop failed to take the call");
        }
        if (playing_ui_thread() || std::this_thread::get_id() == m_ui.get_id()) {
            fn(*this);
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(fn));
        }
        m_changed.notify_all();
    }

    FakeTray& add_tray(std::string id) {
        std::lock_guard lock(m_mutex);
        return *m_trays.emplace(std::move(id), std::make_unique<FakeTray>()).first->second;
    }

    std::thread::id ui_thread_id() const { return m_ui.get_id(); }

    void notify(const bridge::Notification& notification) override {
        {
            std::lock_guard lock(m_mutex);
            m_notifications.push_back(notification);
        }
        m_changed.notify_all();
    }

    void withdraw_notification(std::string_view tag) override {
        {
            std::lock_guard lock(m_mutex);
            m_withdrawn.emplace_back(tag);
        }
        m_changed.notify_all();
    }

    // Records the request; the fake has no process to end.
    void exit(int status) override { record_action("exit " + std::to_string(status)); }
    void restart() override { record_action("restart"); }

private:
    // The window view, lent only to functions that run_on_main runs.
    std::optional<bool> main_window_focused() override {
        std::lock_guard lock(m_mutex);
        ++m_focus_questions;
        if (!playing_ui_thread() && std::this_thread::get_id() != m_ui.get_id()) {
            ++m_focus_questions_off_ui;
        }
        return m_focused;
    }

    void show_main_window() override { record_action("show"); }
    void hide_main_window() override { record_action("hide"); }
    void focus_main_window() override { record_action("focus"); }

    // Trays exist only once a test adds them, as in the shell before its setup step.
    bridge::TrayController* tray(std::string_view id) override {
        std::lock_guard lock(m_mutex);
        auto it = m_trays.find(id);
        return it == m_trays.end() ? nullptr : it->second.get();
    }

    void set_unread_count(std::uint32_t count) override {
        {
            std::lock_guard lock(m_mutex);
            m_unread_counts.push_back(count);
        }
        m_changed.notify_all();
    }

    void save_window_state(std::uint32_t flags, SaveDone done) override {
        record_action("save_window_state " + std::to_string(flags));
        done({});
    }
    void restore_window_state(std::string_view label, std::uint32_t flags, RestoreDone done) override {
        record_action("restore_window_state " + std::string(label) + " " + std::to_string(flags));
        done(label == "main");
    }

public:
    std::vector<std::string> actions() const {
        std::lock_guard lock(m_mutex);
        return m_actions;
    }

    void set_focused(std::optional<bool> focused) {
        std::lock_guard lock(m_mutex);
        m_focused = focused;
    }

    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (const auto& event : events()) {
            names.push_back(event.name);
        }
        return names;
    }
    std::vector<bridge::Notification> notifications() const {
        std::lock_guard lock(m_mutex);
        return m_notifications;
    }
    std::vector<std::string> withdrawn() const {
        std::lock_guard lock(m_mutex);
        return m_withdrawn;
    }
    // The unread counts shown outside the page, in order.
    std::vector<std::uint32_t> unread_counts() const {
        std::lock_guard lock(m_mutex);
        return m_unread_counts;
    }
    // Waits, with a deadline, until n unread counts have been shown.
    bool wait_for_unread_counts(std::size_t n,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_unread_counts.size() >= n; });
    }
    int focus_questions() const {
        std::lock_guard lock(m_mutex);
        return m_focus_questions;
    }
    int focus_questions_off_ui_thread() const {
        std::lock_guard lock(m_mutex);
        return m_focus_questions_off_ui;
    }

    // Waits, with a deadline, until predicate(events) holds.
    template <class Predicate>
    bool wait_for_events(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return predicate(m_events); });
    }

    // Waits until at least n events with that name (and payload, when given) have arrived.
    bool wait_for_count(std::string_view name, std::size_t n,
                        std::optional<std::string> payload = std::nullopt) {
        return wait_for_events([&](const std::vector<Event>& all) {
            std::size_t seen = 0;
            for (const auto& event : all) {
                if (event.name == name && (!payload || event.payload == *payload)) {
                    ++seen;
                }
            }
            return seen >= n;
        });
    }

private:
    void record_action(std::string action) {
        std::lock_guard lock(m_mutex);
        m_actions.push_back(std::move(action));
    }

    static bool& destroyed_on_this_thread() {
        thread_local bool destroyed = false;
        return destroyed;
    }

    void ui_loop() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            auto fn = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            fn(*this);
            fn = nullptr;
            if (destroyed_on_this_thread()) {
                return; // this object is gone
            }
            lock.lock();
        }
    }

    std::atomic<bool> m_fail_calls{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::move_only_function<void(bridge::WindowView&)>> m_queue;
    bool m_stopping = false;
    std::optional<bool> m_focused = false;
    std::vector<Event> m_events;
    std::vector<bridge::Notification> m_notifications;
    std::vector<std::string> m_withdrawn;
    std::vector<std::uint32_t> m_unread_counts;
    std::vector<std::string> m_actions;
    std::map<std::string, std::unique_ptr<FakeTray>, std::less<>> m_trays;
    int m_focus_questions = 0;
    int m_focus_questions_off_ui = 0;
    std::thread m_ui;
};

} // namespace tessalune::testing
