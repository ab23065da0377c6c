/*
 * Carries a page call from its name to its answer. Bodies sit in a vector parallel to the command
 * table, so a spec's position in the table is also the index of its body. dispatch finds the spec,
 * picks the bound body and either queues a closure on the UI executor or spawns a task on the
 * runtime; the run functions then decode the arguments, run the body and answer through the call's
 * Responder. Bind before dispatching: lookups return pointers into the vector, and nothing here
 * locks it.
 */
#include "bridge/dispatcher.hpp"

#include "support/logging.hpp"

#include <exception>
#include <fmt/format.h>
#include <stdexcept>

namespace tessalune::bridge {

namespace {

// Pointer subtraction, so spec must refer to an element of the table itself; a copy of a row would
// give a meaningless index. The third row gives 2.
std::size_t table_index(const CommandSpec& spec) {
    return static_cast<std::size_t>(&spec - command_table().data());
}

// Tests whether bytes is set, not whether it holds any: an empty byte sequence is still answered
// as bytes, and text is then ignored.
void answer(Responder& responder, Reply&& reply) {
    if (reply && reply->bytes) {
        responder.resolve_bytes(std::move(*reply->bytes));
    } else if (reply) {
        responder.resolve_json(std::move(reply->text));
    } else {
        responder.reject(reply.error());
    }
}

std::string internal_error_text(std::string_view name, std::string_view what) {
    return fmt::format("command {} failed: {}", name, what);
}

// What the exception in flight says, for a command body that threw: a fault of ours, so it is
// logged as well as answered. Called only inside a catch block.
std::string current_failure() {
    // Rethrowing recovers the type of the exception; with none in flight, the bare throw would end
    // the program. The text is copied out because what() points into the exception object.
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// Needs an exception in flight, because current_failure rethrows it. Failures that come back as an
// error Reply, or as arguments that do not decode, do not pass through here and are not logged.
void reject_failed(Responder& responder, const CommandSpec& spec) {
    const auto what = current_failure();
    logging::warn(logging::Target::Desktop, fmt::format("The command {} failed: {}", spec.name, what));
    responder.reject(internal_error_text(spec.name, what));
}

} // namespace

// The coroutine frame keeps its own body, call and context, which therefore live until the task
// ends; spec is only a reference.
asio::awaitable<void> run_async_call(const CommandSpec& spec, AsyncBody body, Call call,
                                     CallContext context) {
    auto args = decode_args(spec, call.payload);
    if (!args) {
        call.responder.reject(args.error());
        co_return;
    }
    try {
        auto reply = co_await body(std::move(*args), std::move(context));
        answer(call.responder, std::move(reply));
    } catch (...) {
        // A cancelled or failed task must still answer; the responder would otherwise answer
        // with its generic text when it is destroyed.
        reject_failed(call.responder, spec);
    }
}

// One slot per table row, each starting as monostate, which unbound() reads as having no body.
CommandRegistry::CommandRegistry() : m_bodies(command_table().size()) {}

std::size_t CommandRegistry::row_of(std::string_view name, CommandKind kind) const {
    const auto* spec = find_command(name);
    if (spec == nullptr) {
        throw std::logic_error(fmt::format("no command {} in the table", name));
    }
    if (spec->kind != kind) {
        throw std::logic_error(fmt::format("command {} bound with the wrong kind", name));
    }
    return table_index(*spec);
}

void CommandRegistry::bind_sync(std::string_view name, SyncBody body) {
    m_bodies[row_of(name, CommandKind::Sync)] = std::move(body);
}

void CommandRegistry::bind_async(std::string_view name, AsyncBody body) {
    m_bodies[row_of(name, CommandKind::Async)] = std::move(body);
}

// Checks for Sync because the table has no kind of its own for a handoff. Both share the row's
// single slot, so a later bind_sync on the same name replaces this body, and the reverse.
void CommandRegistry::bind_handoff(std::string_view name, HandoffBody body) {
    m_bodies[row_of(name, CommandKind::Sync)] = std::move(body);
}

std::vector<std::string_view> CommandRegistry::unbound() const {
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < m_bodies.size(); ++i) {
        if (std::holds_alternative<std::monostate>(m_bodies[i])) {
            names.push_back(command_table()[i].name);
        }
    }
    return names;
}

// nullptr when the slot holds another alternative, monostate included, so a caller can probe a row
// without knowing how it was bound.
const SyncBody* CommandRegistry::sync_body(const CommandSpec& spec) const {
    return std::get_if<SyncBody>(&m_bodies[table_index(spec)]);
}

const AsyncBody* CommandRegistry::async_body(const CommandSpec& spec) const {
    return std::get_if<AsyncBody>(&m_bodies[table_index(spec)]);
}

const HandoffBody* CommandRegistry::handoff_body(const CommandSpec& spec) const {
    return std::get_if<HandoffBody>(&m_bodies[table_index(spec)]);
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

std::string unavailable_text(std::string_view name) {
    return fmt::format("{} is not available in this build", name);
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandRegistry> registry, UiExecutor& ui,
                       runtime::Runtime& runtime)
    : m_registry(std::move(registry)), m_ui(ui), m_runtime(runtime) {}

void run_sync_call(const CommandSpec& spec, const SyncBody& body, Call call, runtime::Runtime* runtime) {
    auto args = decode_args(spec, call.payload);
    if (!args) {
        call.responder.reject(args.error());
        return;
    }
    try {
        answer(call.responder, body(*args, CallContext{call.app, runtime, {}}));
    } catch (...) {
        reject_failed(call.responder, spec);
    }
}

void run_handoff_call(const CommandSpec& spec, const HandoffBody& body, Call call,
                      runtime::Runtime* runtime) {
    auto args = decode_args(spec, call.payload);
    if (!args) {
        call.responder.reject(args.error());
        return;
    }
    // The responder travels with the answer; if the work is lost, dropping it still answers.
    auto responder = std::make_shared<Responder>(std::move(call.responder));
    try {
        body(std::move(*args), CallContext{call.app, runtime, {}},
             [responder](Reply reply) { answer(*responder, std::move(reply)); });
    } catch (...) {
        reject_failed(*responder, spec);
    }
}

void Dispatcher::dispatch(Call call) {
    const auto* spec = find_command(call.name);
    if (spec == nullptr) {
        call.responder.reject(not_found_text(call.name));
        return;
    }
    if (spec->kind == CommandKind::Sync) {
        // A handoff row is Sync in the table, so only its slot tells it apart. It is probed first
        // because a missing sync body is rejected below as not found.
        if (const auto* handoff = m_registry->handoff_body(*spec)) {
            m_ui.execute([registry = m_registry, spec, handoff, call = std::move(call),
                          runtime = &m_runtime]() mutable {
                run_handoff_call(*spec, *handoff, std::move(call), runtime);
            });
            return;
        }
        const auto* body = m_registry->sync_body(*spec);
        if (body == nullptr) {
            call.responder.reject(not_found_text(call.name));
            return;
        }
        // The registry outlives the call through the shared pointer the closure holds.
        m_ui.execute(
            [registry = m_registry, spec, body, call = std::move(call), runtime = &m_runtime]() mutable {
                run_sync_call(*spec, *body, std::move(call), runtime);
            });
        return;
    }
    const auto* body = m_registry->async_body(*spec);
    if (body == nullptr) {
        call.responder.reject(not_found_text(call.name));
        return;
    }
    // The spec lives in the static command table, so the task may hold it by reference.
    CallContext context{call.app, &m_runtime, {}};
    // The coroutine takes a copy of *body, so the task does not depend on the registry staying
    // alive. context copied call.app before call is moved from here.
    m_runtime.spawn(run_async_call(*spec, *body, std::move(call), std::move(context)));
}

} // namespace tessalune::bridge
