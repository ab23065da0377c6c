#pragma once

#include "bridge/args.hpp"
#include "bridge/call.hpp"
#include "bridge/command_table.hpp"
#include "bridge/encode.hpp"
#include "bridge/path_scope.hpp"
#include "bridge/ui_executor.hpp"
#include "runtime/runtime.hpp"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace tessalune::bridge {

// What a command body receives besides its arguments.
struct CallContext {
    std::shared_ptr<AppHandle> app;
    runtime::Runtime* runtime = nullptr;
    // The paths the permission set grants to this call; empty for calls it does not scope.
    PathScope scope;
};

using SyncBody = std::function<Reply(Args&, const CallContext&)>;
using AsyncBody = std::function<asio::awaitable<Reply>(Args, CallContext)>;
// A synchronous row whose work leaves the UI thread: it is called on the UI thread in arrival
// order and hands its work on (to a serial executor, say), calling answer exactly once when
// done, from any thread.
using ReplyFn = std::move_only_function<void(Reply)>;
using HandoffBody = std::function<void(Args, CallContext, ReplyFn)>;

// The bodies of the table's commands, bound by name. A sync row takes a sync body and an async
// row an async body; binding a name that is not in the table, or of the other kind, is a
// programming error and throws.
class CommandRegistry {
public:
    CommandRegistry();

    void bind_sync(std::string_view name, SyncBody body);
    void bind_async(std::string_view name, AsyncBody body);
    void bind_handoff(std::string_view name, HandoffBody body);

    // Names of table rows that have no body yet.
    std::vector<std::string_view> unbound() const;

    const SyncBody* sync_body(const CommandSpec& spec) const;
    const AsyncBody* async_body(const CommandSpec& spec) const;
    const HandoffBody* handoff_body(const CommandSpec& spec) const;

private:
    std::size_t row_of(std::string_view name, CommandKind kind) const;
    std::vector<std::variant<std::monostate, SyncBody, AsyncBody, HandoffBody>> m_bodies;
};

std::string not_found_text(std::string_view name);
// The rejection of a command, or a service route, that this build has no body for.
std::string unavailable_text(std::string_view name);

// Matches calls to commands and answers each exactly once: synchronous bodies run on the UI
// executor, asynchronous ones as tasks on the runtime.
class Dispatcher {
public:
    Dispatcher(std::shared_ptr<const CommandRegistry> registry, UiExecutor& ui, runtime::Runtime& runtime);

    void dispatch(Call call);

private:
    std::shared_ptr<const CommandRegistry> m_registry;
    UiExecutor& m_ui;
    runtime::Runtime& m_runtime;
};

// Runs one command call to its answer on the current thread (synchronous rows) or as an
// awaitable (asynchronous rows): decodes the arguments, runs the body and answers exactly once,
// an escaping exception included. The service routes reuse the asynchronous form. spec must
// outlive the call. Exposed for benchmarks and tests.
void run_sync_call(const CommandSpec& spec, const SyncBody& body, Call call, runtime::Runtime* runtime);
asio::awaitable<void> run_async_call(const CommandSpec& spec, AsyncBody body, Call call, CallContext context);
void run_handoff_call(const CommandSpec& spec, const HandoffBody& body, Call call, runtime::Runtime* runtime);

} // namespace tessalune::bridge
