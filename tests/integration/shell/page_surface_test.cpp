// What the page can call, three ways that must agree: the isolation frame's allowlist (the names
// that may leave the frame), the command table (the program's own commands) and the route table
// as the application fills it (the platform services). A name on the allowlist with nothing
// behind it, or a command that nothing lets through, is a slip that only shows at run time.
#include "app/app.hpp"
#include "assets/assets.hpp"
#include "bridge/command_table.hpp"
#include "bridge/permissions.hpp"
#include "bridge/user_files.hpp"
#include "commands/commands.hpp"
#include "shell/application.hpp"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace tessalune {
namespace {

// Commands and routes that exist on purpose without being callable from the page. None today;
// one added here says why it stays private.
const std::set<std::string> kPrivate = {};

// The names in the hook script's ALLOWED_COMMANDS array of the page the shell serves.
std::set<std::string> allowlist() {
    const std::string page = assets::isolation_page();
    const auto start = page.find("const ALLOWED_COMMANDS = Object.freeze([");
    const auto end = page.find("]);", start);
    EXPECT_NE(start, std::string::npos) << "no allowlist in the isolation page";
    if (start == std::string::npos || end == std::string::npos) {
        return {};
    }
    const std::string list = page.substr(start, end - start);
    std::set<std::string> names;
    const std::regex quoted("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted); it != std::sregex_iterator();
         ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

// The route names of an application whose services are registered as app::run registers them.
std::set<std::string> routes() {
    auto config = config::app_config();
    config.identifier = "com.tessalune.surface" + std::to_string(::getpid());
    config.application_id = config.identifier;
    config.windows.front().url = "about:blank";
    shell::Builder builder;
    builder.invoke_handler(commands::make_registry());
    auto application = builder.build(shell::Context{&config});
    EXPECT_TRUE(application.has_value()) << (application ? "" : application.error());
    if (!application) {
        return {};
    }
    app::register_service_routes(**application, nullptr, std::make_shared<bridge::UserFiles>(), {});
    const auto names = (*application)->service_router().names();
    return {names.begin(), names.end()};
}

TEST(PageSurface, AllowlistCommandTableAndRoutesAgree) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const auto allowed = allowlist();
    const auto routed = routes();
    ASSERT_FALSE(allowed.empty());
    ASSERT_FALSE(routed.empty());

    std::set<std::string> commands;
    for (const auto& spec : bridge::command_table()) {
        commands.emplace(spec.name);
    }
    std::set<std::string> granted;
    for (const auto& grant : bridge::command_grants()) {
        granted.insert(std::string(bridge::kPluginPrefix) + std::string(grant.service) + "|" +
                       std::string(grant.command));
    }

    // Everything let through has something behind it: a command, or a route that the permission
    // set grants (an ungranted route would refuse every call).
    for (const auto& name : allowed) {
        if (name.starts_with(bridge::kPluginPrefix)) {
            EXPECT_TRUE(routed.contains(name)) << name << " is allowed but has no route";
            EXPECT_TRUE(granted.contains(name)) << name << " is allowed but never granted";
        } else {
            EXPECT_TRUE(commands.contains(name)) << name << " is allowed but is no command";
        }
    }
    // Everything that exists is either let through or private on purpose.
    auto reachable = commands;
    reachable.insert(routed.begin(), routed.end());
    for (const auto& name : reachable) {
        EXPECT_TRUE(allowed.contains(name) || kPrivate.contains(name))
            << name << " exists but the page cannot call it";
    }
    for (const auto& name : kPrivate) {
        EXPECT_FALSE(allowed.contains(name)) << name << " is private but allowed";
    }
}

} // namespace
} // namespace tessalune
