#pragma once

#include "bridge/app_handle.hpp"
#include "runtime/foreign_completion.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace tessalune::bridge {

namespace detail {

// Ends the wait with operation_aborted when the UI side drops its answer function without
// calling it (the main loop ended, say), so that no call waits for ever.
template <class T>
struct AbandonOnDrop {
    explicit AbandonOnDrop(std::shared_ptr<runtime::ForeignCompletion<T>> target)
        : completion(std::move(target)) {}
    ~AbandonOnDrop() { completion->abandon(); }
    AbandonOnDrop(const AbandonOnDrop&) = delete;
    AbandonOnDrop& operator=(const AbandonOnDrop&) = delete;
    std::shared_ptr<runtime::ForeignCompletion<T>> completion;
};

} // namespace detail

// Runs start(answer), or start(view, answer) for work on the windows, on the UI thread through
// the application's one door and suspends the calling task until answer(value) is called, from
// any thread. start must return at once; answer may be copied and called later (a dialog's
// response, say); only the first call counts. Throws asio::system_error (operation_aborted)
// when answer is dropped unanswered.
template <class T, class Start>
asio::awaitable<T> on_ui_thread(std::shared_ptr<AppHandle> app, Start start) {
    auto begin = [app = std::move(app), start = std::move(start)](
                     std::shared_ptr<runtime::ForeignCompletion<T>> completion) mutable {
        auto guard = std::make_shared<detail::AbandonOnDrop<T>>(std::move(completion));
        app->run_on_main([start = std::move(start), guard](WindowView& view) mutable {
            auto answer = [guard](T value) { guard->completion->complete(std::move(value)); };
            if constexpr (std::is_invocable_v<Start&, WindowView&, decltype(answer)>) {
                start(view, std::move(answer));
            } else {
                start(std::move(answer));
            }
        });
    };
    co_return co_await runtime::await_foreign<T>(std::move(begin), [] {});
}

} // namespace tessalune::bridge
