#pragma once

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

} // namespace tessalune::bridge
