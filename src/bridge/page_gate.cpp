/*
 * Decides whether a message from the page may become a call, by running it through cheap
 * structural checks first and decryption last. begin_document sets the state that admit works on:
 * the channel key and the record of IVs already used. Until it has run for a front-end URL there
 * is no key, and a well-formed message from the front end is refused with NoDocument. A refusal
 * keeps the call's identifiers where they could be read, and refusal_text turns its reason into
 * the answer's wording.
 */
#include "bridge/page_gate.hpp"

#include "bridge/permissions.hpp"

#include <fmt/format.h>

namespace tessalune::bridge {

namespace {

std::optional<std::int64_t> identifier_of(const Json& message, std::string_view key) {
    const auto found = message.find(key);
    return found == message.end() ? std::nullopt : call_identifier(*found);
}

// The length of the sealed byte array, read before the message is parsed further.
std::optional<std::size_t> sealed_length(const Json& message) {
    const auto outer = message.find("payload");
    if (outer == message.end() || !outer->is_object()) {
        return std::nullopt;
    }
    const auto sealed = outer->find("payload");
    if (sealed == outer->end() || !sealed->is_array()) {
        return std::nullopt;
    }
    return sealed->size();
}

} // namespace

std::string_view refusal_name(Refusal refusal) {
    switch (refusal) {
    case Refusal::TooLarge:
        return "too large";
    case Refusal::Malformed:
        return "malformed";
    case Refusal::NotLocal:
        return "not from the front end";
    case Refusal::NoDocument:
        return "no channel key";
    case Refusal::Unauthentic:
        return "not authentic";
    case Refusal::Replayed:
        return "replayed";
    case Refusal::BadContent:
        return "bad content";
    }
    return "refused";
}

std::string refusal_text(Refusal refusal) {
    switch (refusal) {
    case Refusal::TooLarge:
        return fmt::format("The call's arguments exceed the page channel's limit of {} MiB",
                           kMaxSealedBytes >> 20);
    case Refusal::BadContent:
        return "The call's arguments do not match their content type";
    case Refusal::NoDocument:
    case Refusal::Unauthentic:
        return "The call was not sealed for this page; reload the page";
    default:
        return fmt::format("The page channel refused the call ({})", refusal_name(refusal));
    }
}

PageGate::PageGate(std::string front_end, GateLimits limits)
    : m_front_end(std::move(front_end)), m_limits(limits) {}

bool PageGate::is_front_end(std::string_view url) const {
    // The isolation scheme is passed empty, so is_local_content skips that test and only URLs
    // under the front end count here.
    return is_local_content(url, LocalOrigins{{}, m_front_end});
}

void PageGate::begin_document(std::string_view url, const IsolationKey& key) {
    // m_iv_order holds iterators into m_seen_ivs, so the two are emptied together; an iterator
    // left over would dangle.
    m_seen_ivs.clear();
    m_iv_order.clear();
    if (is_front_end(url)) {
        m_key = key;
    } else {
        m_key.reset();
    }
}

bool PageGate::remember_iv(const std::vector<std::uint8_t>& iv) {
    // A std::set keeps its iterators valid while other elements come and go, which lets the deque
    // record arrival order without copying the IVs.
    auto [it, inserted] = m_seen_ivs.insert(iv);
    if (!inserted) {
        return false;
    }
    m_iv_order.push_back(it);
    if (m_iv_order.size() > kRememberedIvs) {
        // The set entry goes first because the iterator at the front of the deque is needed to
        // find it. The 65537th distinct IV pushes out the first.
        m_seen_ivs.erase(m_iv_order.front());
        m_iv_order.pop_front();
    }
    return true;
}

std::expected<Admitted, Refused> PageGate::admit(std::string_view location, std::string_view text) {
    // Measured before parsing, so an oversized text costs no JSON work.
    if (text.size() > m_limits.max_message_text) {
        return std::unexpected(Refused{Refusal::TooLarge, {}, {}});
    }
    // With exceptions switched off, a syntax error comes back as a discarded value instead of
    // being thrown.
    const auto json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::unexpected(Refused{Refusal::Malformed, {}, {}});
    }
    // Read before the remaining checks so that their refusals can name the call; the two refusals
    // above carry no identifiers and are not answerable.
    const Refused unnamed{Refusal::Malformed, identifier_of(json, "callback"), identifier_of(json, "error")};
    const auto refuse = [&](Refusal reason) {
        auto refused = unnamed;
        refused.reason = reason;
        return std::unexpected(refused);
    };
    if (!is_front_end(location)) {
        return refuse(Refusal::NotLocal);
    }
    // The sealed array carries the authentication tag besides the arguments, so the tag's size is
    // added to the limit. A missing or misshapen array passes here and is left to
    // parse_isolation_message.
    if (const auto length = sealed_length(json);
        length && *length > m_limits.max_sealed_bytes + kIsolationTagSize) {
        return refuse(Refusal::TooLarge);
    }
    auto message = parse_isolation_message(json);
    if (!message || message->cmd.empty() || message->cmd.size() > kMaxCommandName) {
        return refuse(Refusal::Malformed);
    }
    if (!m_key) {
        return refuse(Refusal::NoDocument);
    }
    auto plaintext = decrypt_isolation_payload(*message, *m_key);
    if (!plaintext) {
        return refuse(Refusal::Unauthentic);
    }
    // Remembered only once authentic, so forgeries cannot fill the memory.
    if (!remember_iv(message->iv)) {
        return refuse(Refusal::Replayed);
    }
    // The IV is spent by now: a message refused for its content is refused as replayed if it is
    // sent again.
    auto payload = decode_isolation_content(message->content_type, std::move(*plaintext));
    if (!payload) {
        return refuse(Refusal::BadContent);
    }
    return Admitted{std::move(message->cmd), message->callback, message->error, std::move(*payload)};
}

} // namespace tessalune::bridge
