#pragma once

#include "bridge/call.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/path_scope.hpp"
#include "runtime/runtime.hpp"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::services {

// The route table of the platform services: each "plugin:SERVICE|COMMAND" name with its
// argument list and body, decoded and answered exactly as the command table's asynchronous
// rows are (same decoder, same rejection texts, one answer per call).
//
// Registration: every service folder offers `register_<service>_routes(ServiceRouter&, ...)`,
// taking whatever desktop pieces its bodies need, and adds one route per command:
//
//     constexpr std::array kLogArgs{ArgSpec{"level", Text, Required}, ArgSpec{"message", Text, Required}};
//     router.add("plugin:log|log", kLogArgs, [](bridge::Args args, bridge::CallContext context)
//                    -> asio::awaitable<bridge::Reply> { ... });
//
// Bodies run as tasks on the runtime. One that needs GTK goes through bridge::on_ui_thread and
// awaits its answer; one that needs the disk uses the runtime's blocking pool. The call's path
// scope from the permission set arrives in CallContext::scope. Names without a route, the
// shell's core services among them, answer "<name> is not available in this build".
//
// Routes are added on the UI thread before the first page call; dispatch may then run on any
// thread.
class ServiceRouter {
public:
    // args must outlive the router (a constexpr array). Adding a name twice is a programming
    // error and throws.
    void add(std::string name, std::span<const bridge::ArgSpec> args, bridge::AsyncBody body);

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

    // Answers the call exactly once, on a runtime task.
    void dispatch(bridge::Call call, bridge::PathScope scope, runtime::Runtime& runtime) const;

    struct Route;

private:
    std::map<std::string, std::shared_ptr<const Route>, std::less<>> m_routes;
};

} // namespace tessalune::services
