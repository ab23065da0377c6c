/*
 * Serves three stream-ingestion commands from one process-wide slot. Start and stop go through
 * take_and_cancel(), and the running query through is_running(). Both methods lock through Guard
 * and check the poison flag before touching the handle, so a failure inside one call turns away
 * later callers until the flag is reset. Start and stop report that refusal as an error reply.
 */
#include "commands/whip.hpp"

#include "commands/commands.hpp"

#include <exception>

namespace tessalune::commands {

// Holds the slot's lock and poisons it when the holder leaves through an exception.
class StreamIngestionSlot::Guard {
public:
    explicit Guard(StreamIngestionSlot& slot)
        : m_slot(slot), m_lock(slot.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
    ~Guard() {
        // Comparing with the count taken at construction, not with zero, lets a guard built during
        // unwinding work: 1 then 1 is a normal exit, 1 then 2 poisons. The destructor body runs
        // before m_lock is released, so the flag is written under the mutex.
        if (std::uncaught_exceptions() > m_exceptions) {
            m_slot.m_poisoned = true;
        }
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    StreamIngestionSlot& m_slot;
    std::lock_guard<std::mutex> m_lock;
    int m_exceptions;
};

StreamIngestionSlot& StreamIngestionSlot::instance() {
    static StreamIngestionSlot slot;
    return slot;
}

std::expected<void, StreamIngestionSlot::Poisoned> StreamIngestionSlot::take_and_cancel() {
    Guard guard(*this);
    if (m_poisoned) {
        return std::unexpected(Poisoned{});
    }
    // The slot is emptied before cancel() runs, so a repeated call finds nothing and still
    // succeeds.
    if (auto handle = std::exchange(m_handle, std::nullopt)) {
        handle->cancel();
    }
    return {};
}

std::expected<bool, StreamIngestionSlot::Poisoned> StreamIngestionSlot::is_running() {
    Guard guard(*this);
    if (m_poisoned) {
        return std::unexpected(Poisoned{});
    }
    return m_handle.has_value();
}

void StreamIngestionSlot::poison_for_testing() {
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
}

void StreamIngestionSlot::reset_for_testing() {
    std::lock_guard lock(m_mutex);
    m_poisoned = false;
    m_handle.reset();
}

// This build has no ingestion server: start always refuses after emptying the slot, stop
// always succeeds, and nothing is ever reported running.
void bind_whip_commands(bridge::CommandRegistry& registry) {
    using bridge::Args;
    using bridge::CallContext;
    using bridge::Reply;
    registry.bind_async("whip_start", [](Args args, CallContext) -> asio::awaitable<Reply> {
        [[maybe_unused]] const auto port = args.optional_number("port").value_or(kWhipDefaultPort);
        if (!StreamIngestionSlot::instance().take_and_cancel()) {
            co_return bridge::reply_error(std::string(kPoisonedLock));
        }
        co_return bridge::reply_error(std::string(kWhipNotEnabled));
    });
    registry.bind_async("whip_stop", [](Args, CallContext) -> asio::awaitable<Reply> {
        if (!StreamIngestionSlot::instance().take_and_cancel()) {
            co_return bridge::reply_error(std::string(kPoisonedLock));
        }
        co_return bridge::reply_null();
    });
    registry.bind_sync("whip_is_running", [](Args&, const CallContext&) {
        // A poisoned slot reads as not running here instead of giving an error.
        return bridge::reply_bool(StreamIngestionSlot::instance().is_running().value_or(false));
    });
}

} // namespace tessalune::commands
