#pragma once

#include "bridge/call.hpp"
#include "support/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalune::bridge {

inline constexpr std::size_t kIsolationKeySize = 32;
inline constexpr std::size_t kIsolationIvSize = 12;
inline constexpr std::size_t kIsolationTagSize = 16;

using IsolationKey = std::array<std::uint8_t, kIsolationKeySize>;

// A command as the isolation frame sends it on: the name and the call's identifiers travel
// in clear, the arguments encrypted with AES-256-GCM under the per-start key.
struct IsolationMessage {
    std::string cmd;
    std::int64_t callback = 0;
    std::int64_t error = 0;
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> sealed; // ciphertext followed by the 16-byte tag
    std::string content_type;
};

// A call's identifier as the page's script numbers it: an integer a script can hold exactly
// (at most 2^53 either side of zero), from JSON or from a script's number; nullopt otherwise.
inline constexpr std::int64_t kMaxCallIdentifier = std::int64_t{1} << 53;
std::optional<std::int64_t> call_identifier(const Json& value);
std::optional<std::int64_t> call_identifier(double value);

// Reads an isolation message; nullopt for anything of another shape.
std::optional<IsolationMessage> parse_isolation_message(const Json& value);

// The data authenticated together with the ciphertext, so the clear fields cannot be moved to
// another call's ciphertext: the UTF-8 of JSON.stringify([cmd, callback, error]).
std::string isolation_additional_data(const IsolationMessage& message);

// Decrypts and authenticates the sealed arguments; nullopt when they do not authenticate.
std::optional<std::vector<std::uint8_t>> decrypt_isolation_payload(const IsolationMessage& message,
                                                                   const IsolationKey& key);

// The arguments as their content type says: JSON text or raw bytes; nullopt for another type or
// text that does not parse.
std::optional<Payload> decode_isolation_content(std::string_view content_type,
                                                std::vector<std::uint8_t> plaintext);

// Both of the above: anything that does not authenticate, or whose plaintext does not parse as
// its content type says, is refused (nullopt).
std::optional<Payload> open_isolation_payload(const IsolationMessage& message, const IsolationKey& key);

// Encrypts like the isolation frame does; used by tests and benchmarks to play the frame.
std::vector<std::uint8_t> seal_for_testing(std::span<const std::uint8_t> plaintext, const IsolationKey& key,
                                           std::span<const std::uint8_t> iv,
                                           std::string_view additional_data);

// Fills the key with fresh random bytes from the operating system's generator.
std::expected<IsolationKey, std::string> random_isolation_key();

} // namespace tessalune::bridge
