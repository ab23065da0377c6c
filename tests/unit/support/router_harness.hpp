/*
 * Gives tests a synchronous way to call a router: each call is dispatched on the harness's runtime
 * with the fake desktop attached, and the caller blocks until the responder delivers the answer.
 */
#pragma once

#include "services/service_router.hpp"
#include "support/fake_app_handle.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace tessalune::testing {

// Routes calls through a router as the shell does, with a fake desktop on the calls.
class RouterHarness {
public:
    RouterHarness() = default;
    // Runs before any member is destroyed, so the UI thread drains its queue while the runtime
    // still exists.
    ~RouterHarness() { app->stop(); }
    RouterHarness(const RouterHarness&) = delete;
    RouterHarness& operator=(const RouterHarness&) = delete;

    bridge::Answer call(std::string name, Json payload, bridge::PathScope scope = {}) {
        // The responder shares ownership of the promise, so an answer that comes after the timeout
        // still has somewhere to go.
        auto answered = std::make_shared<std::promise<bridge::Answer>>();
        auto future = answered->get_future();
        bridge::Responder responder(
            [answered](bridge::Answer answer) { answered->set_value(std::move(answer)); });
        router.dispatch(bridge::Call{std::move(name), std::move(payload), std::move(responder), app},
                        std::move(scope), runtime);
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("call was not answered in time");
        }
        return future.get();
    }
    // The answer's JSON value, or {"rejected": text}.
    Json value(std::string name, Json payload, bridge::PathScope scope = {}) {
        const auto answer = call(std::move(name), std::move(payload), std::move(scope));
        const auto json = Json::parse(answer.json_text());
        // A failed answer with the text "busy" in JSON becomes {"rejected": "busy"}.
        return answer.ok ? json : Json{{"rejected", json}};
    }

    services::ServiceRouter router;
    std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
    // Declared last and so destroyed first, while the router and the desktop are still there.
    runtime::Runtime runtime{2, 2};
};

} // namespace tessalune::testing
