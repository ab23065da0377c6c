#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessalune::lock {

// The key seed as the keyring keeps it while a passcode is set: AES-256-GCM under a key that
// Argon2id derives from the passcode with a salt of the wrapping's own. Nothing stored beside it
// is enough to read the seed without the passcode.
//
// Text form: "tessalune-wrapped-seed:v1:" then base64 of salt (16 bytes), nonce (12 bytes),
// ciphertext and tag. The prefix is authenticated with the ciphertext.
inline constexpr std::string_view kWrappedSeedPrefix = "tessalune-wrapped-seed:v1:";

// Whether a stored text is a wrapped seed (and not the page's own envelope).
bool is_wrapped_seed(std::string_view stored);

enum class UnwrapProblem {
    NotWrapped,    // not a wrapped seed at all
    WrongPasscode, // it does not authenticate under this passcode (or was changed)
    Failed,        // the library failed (no memory for Argon2id, say)
};

std::expected<std::string, std::string> wrap_seed(std::string_view seed, std::string_view passcode);
std::expected<std::string, UnwrapProblem> unwrap_seed(std::string_view wrapped, std::string_view passcode);

} // namespace tessalune::lock
