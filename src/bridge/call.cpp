#include "bridge/call.hpp"

#include "bridge/encode.hpp"

#include <utility>

namespace tessalune::bridge {

Responder::Responder(Sink sink) : m_sink(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept : m_sink(std::exchange(other.m_sink, nullptr)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (m_sink) {
            send({false, encode_string(kDroppedText), {}});
        }
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (m_sink) {
        send({false, encode_string(kDroppedText), {}});
    }
}

void Responder::resolve_json(std::string json) {
    send({true, std::move(json), {}});
}

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
    send({true, {}, std::move(bytes)});
}

std::string Answer::json_text() const {
    // Bytes travel beside the text (in base64) whenever there are any; as JSON they are the
    // empty array or, in tests, a short list.
    return bytes ? Json(*bytes).dump() : json;
}

void Responder::reject(std::string_view text) {
    send({false, encode_string(text), {}});
}

void Responder::send(Answer answer) {
    if (!m_sink) {
        return;
    }
    // Take the sink first: whatever it does, this responder has answered.
    auto sink = std::exchange(m_sink, nullptr);
    sink(std::move(answer));
}

} // namespace tessalune::bridge
