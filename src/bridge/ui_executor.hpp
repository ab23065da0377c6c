#pragma once

#include "runtime/main_thread.hpp"

#include <functional>

namespace tessalune::bridge {

// Where synchronous commands run: the UI thread in the application, a plain queue in tests.
class UiExecutor {
public:
    virtual ~UiExecutor() = default;
    // Runs fn on the UI thread, in submission order. When called on the UI thread it may run
    // fn at once.
    virtual void execute(std::move_only_function<void()> fn) = 0;
};

// The UI thread as an executor, for the command dispatcher's synchronous commands.
class MainThreadExecutor final : public UiExecutor {
public:
    void execute(std::move_only_function<void()> fn) override { runtime::run_on_main(std::move(fn)); }
};

} // namespace tessalune::bridge
