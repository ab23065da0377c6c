#pragma once

#include "bridge/app_handle.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/commands.hpp"
#include "support/fake_app_handle.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessalune::testing {

// Runs synchronous commands inline on the calling thread, counting them: in unit tests the
// calling thread plays the UI thread while it runs one.
class InlineUiExecutor : public bridge::UiExecutor {
public:
    void execute(std::move_only_function<void()> fn) override {
        ++m_executed;
        const bool was_playing = std::exchange(playing_ui_thread(), true);
        fn();
        playing_ui_thread() = was_playing;
    }
    int executed() const { return m_executed; }

private:
    int m_executed = 0;
};

// A dispatcher over the program's real command set with its own runtime.
class BridgeHarness {
public:
    BridgeHarness() : BridgeHarness(commands::make_registry()) {}
    explicit BridgeHarness(std::shared_ptr<const bridge::CommandRegistry> registry)
        : m_dispatcher(std::move(registry), m_ui, m_runtime) {}

    // Sends one call and waits (with a deadline) for its answer.
    bridge::Answer call(std::string name, bridge::Payload payload = Json::object()) {
        auto answered = std::make_shared<std::promise<bridge::Answer>>();
        auto future = answered->get_future();
        bridge::Responder responder(
            [answered](bridge::Answer answer) { answered->set_value(std::move(answer)); });
        m_dispatcher.dispatch(bridge::Call{std::move(name), std::move(payload), std::move(responder), m_app});
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("call was not answered in time");
        }
        return future.get();
    }

    std::string ok(std::string name, bridge::Payload payload = Json::object()) {
        auto answer = call(std::move(name), std::move(payload));
        if (!answer.ok) {
            throw std::runtime_error("call rejected: " + answer.json);
        }
        return answer.json_text();
    }

    // The rejection text, decoded from its JSON string.
    std::string error(std::string name, bridge::Payload payload = Json::object()) {
        auto answer = call(std::move(name), std::move(payload));
        if (answer.ok) {
            throw std::runtime_error("call resolved: " + answer.json);
        }
        return Json::parse(answer.json).get<std::string>();
    }

    // The desktop that calls carry from now on (none by default).
    void use_app(std::shared_ptr<bridge::AppHandle> app) { m_app = std::move(app); }

    InlineUiExecutor& ui() { return m_ui; }
    // The application the calls carry; none unless a test sets one.
    void set_app(std::shared_ptr<bridge::AppHandle> app) { m_app = std::move(app); }
    runtime::Runtime& runtime() { return m_runtime; }

private:
    runtime::Runtime m_runtime{2, 2};
    std::shared_ptr<bridge::AppHandle> m_app;
    InlineUiExecutor m_ui;
    bridge::Dispatcher m_dispatcher;
};

} // namespace tessalune::testing
