#pragma once

#include "support/json.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessalune::bridge {

class AppHandle;

// A payload that the channel delivered as raw bytes instead of JSON. No command accepts one.
struct RawBytes {
    std::vector<std::uint8_t> bytes;
};

using Payload = std::variant<Json, RawBytes>;

// One encoded answer to a call: JSON text that resolves it, or JSON text that rejects it.
struct Answer {
    bool ok = false;
    std::string json;
    // A success value that is a byte sequence, kept as bytes (json stays empty) so the channel
    // can hand it to the page in binary rather than as a JSON array many times its size.
    std::optional<std::vector<std::uint8_t>> bytes;

    // The answer as JSON text, whichever form it travels in.
    std::string json_text() const;
};

// The rejection text of a call whose responder was dropped without an answer.
inline constexpr std::string_view kDroppedText = "the command ended without an answer";

// One-shot answer channel of a call. Exactly one answer leaves it: the first resolve or reject
// wins, later ones are ignored, and a responder destroyed unanswered rejects with kDroppedText
// so the page's promise never stays pending. Any thread may answer; the sink carries the answer
// to wherever the page lives.
class Responder {
public:
    using Sink = std::function<void(Answer)>;

    Responder() = default;
    explicit Responder(Sink sink);
    Responder(Responder&& other) noexcept;
    Responder& operator=(Responder&& other) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    // Resolves with text that is already JSON.
    void resolve_json(std::string json);
    // Resolves with a byte sequence.
    void resolve_bytes(std::vector<std::uint8_t> bytes);
    // Rejects with an error text; the page sees it as a JSON string.
    void reject(std::string_view text);

    bool answered() const { return !m_sink; }

private:
    void send(Answer answer);
    Sink m_sink;
};

// One command call as the channel hands it to the dispatcher.
struct Call {
    std::string name;
    Payload payload;
    Responder responder;
    // The application as seen from the calling page; commands that need the desktop use it.
    std::shared_ptr<AppHandle> app;
};

} // namespace tessalune::bridge
