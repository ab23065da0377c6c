#pragma once

#include "bridge/call.hpp"
#include "bridge/isolation_message.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessalune::bridge {

// Bounds on a page message before anything has authenticated it. The sealed arguments are
// limited to 8 MiB; the message text the bridge hands over spells each byte as up to four
// characters, plus the clear fields around them.
inline constexpr std::size_t kMaxSealedBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxMessageText = 4 * kMaxSealedBytes + 4096;
inline constexpr std::size_t kMaxCommandName = 256;

struct GateLimits {
    std::size_t max_sealed_bytes = kMaxSealedBytes;
    std::size_t max_message_text = kMaxMessageText;
};

// Why the gate turned a page message away.
enum class Refusal {
    TooLarge,    // the text or the sealed arguments exceed their bounds
    Malformed,   // not the shape of an isolation message
    NotLocal,    // the sending document is not the front end
    NoDocument,  // no front-end document holds a channel key
    Unauthentic, // AES-GCM refused it under the current document's key
    Replayed,    // its IV was already admitted in this document
    BadContent,  // the plaintext does not parse as its content type says
};

std::string_view refusal_name(Refusal refusal);

// A refused message, with the call's identifiers when they could be read, so the genuine page's
// call can be answered with a rejection instead of staying pending.
struct Refused {
    Refusal reason;
    std::optional<std::int64_t> callback;
    std::optional<std::int64_t> error;

    // True when the refusal should be answered: the identifiers are known and the message came
    // from a front-end document, the only place a genuine call comes from.
    bool answerable() const { return callback && error && reason != Refusal::NotLocal; }
};

// An admitted call: the command, the page's identifiers of it and the decrypted arguments.
struct Admitted {
    std::string cmd;
    std::int64_t callback = 0;
    std::int64_t error = 0;
    Payload payload;
};

// The rejection text a refused call receives.
std::string refusal_text(Refusal refusal);

// Admission of page messages for one window. Every front-end document gets a key of its own
// when it commits, which is the only key its isolation frame is served; so a message captured in
// one document never authenticates in another, and IVs are remembered per document so that
// none is admitted twice. Plain data in and out: the shell collects the inputs from the web view
// and sends the answer.
class PageGate {
public:
    explicit PageGate(std::string front_end, GateLimits limits = {});

    // A new document committed in the main frame. A front-end document gets `key`; any other
    // document gets none, so nothing is admitted until the front end is back.
    void begin_document(std::string_view url, const IsolationKey& key);

    // The key of the current document, if it is the front end.
    const GateLimits& limits() const { return m_limits; }
    const std::optional<IsolationKey>& key() const { return m_key; }

    // Admits one message: `location` is the URL of the document whose bridge sent it,
    // `message` the isolation message as JSON text. Checks, in order: the text's size, its
    // syntax, the sender's locality, the sealed size and the shape, the document key,
    // authentication, replay, content.
    std::expected<Admitted, Refused> admit(std::string_view location, std::string_view message);

    // True when the URL lies under the front-end location.
    bool is_front_end(std::string_view url) const;

private:
    bool remember_iv(const std::vector<std::uint8_t>& iv);

    std::string m_front_end;
    GateLimits m_limits;
    std::optional<IsolationKey> m_key;
    // IVs admitted in the current document. Past kRememberedIvs messages the oldest are
    // forgotten, which only lets the page re-send a very old call that it could make again.
    static constexpr std::size_t kRememberedIvs = 65536;
    std::set<std::vector<std::uint8_t>> m_seen_ivs;
    std::deque<std::set<std::vector<std::uint8_t>>::iterator> m_iv_order;
};

} // namespace tessalune::bridge
