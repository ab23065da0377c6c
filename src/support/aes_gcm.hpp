#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tessalune::aes_gcm {

// AES-256-GCM, as the isolation channel and the wrapped key seed use it: a 32-byte key, the
// caller's nonce, additional data that is authenticated but not encrypted, and a 16-byte tag
// after the ciphertext.
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kTagSize = 16;

// The ciphertext followed by the tag; nullopt when the library fails.
std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::string_view additional_data);

// The plaintext of what seal made; nullopt when it does not authenticate (another key, nonce or
// additional data, or a changed byte).
std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed,
                                              std::string_view additional_data);

} // namespace tessalune::aes_gcm
