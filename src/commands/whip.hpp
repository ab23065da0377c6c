#pragma once

#include "runtime/runtime.hpp"

#include <expected>
#include <mutex>
#include <optional>
#include <string_view>

namespace tessalune::commands {

inline constexpr std::uint16_t kWhipDefaultPort = 7890;
inline constexpr std::string_view kWhipNotEnabled = "WHIP feature not enabled. Build with --features whip";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// The process-wide slot for the handle of a running stream-ingestion task, behind a lock. A
// holder that leaves by an exception poisons the lock; from then on every user is refused, as
// the slot's content can no longer be trusted.
class StreamIngestionSlot {
public:
    struct Poisoned {};

    static StreamIngestionSlot& instance();

    // Empties the slot, cancelling the task it held, if any.
    std::expected<void, Poisoned> take_and_cancel();
    std::expected<bool, Poisoned> is_running();

    void poison_for_testing();
    void reset_for_testing();

private:
    class Guard;
    std::mutex m_mutex;
    bool m_poisoned = false;
    std::optional<runtime::TaskHandle> m_handle;
};

} // namespace tessalune::commands
