/*
 * Encrypts the key seed under a passcode and opens it again. wrap_seed draws a salt and nonce,
 * derives the key, seals the seed and writes it all as prefixed base64; unwrap_seed takes the same
 * steps backwards, reading salt and nonce from the text. Both go through derive, so they agree on
 * the key only while its parameters stay the same.
 */
#include "lock/wrapped_seed.hpp"

#include "lock/sodium.hpp"
#include "support/aes_gcm.hpp"
#include "support/random.hpp"

#include <array>
#include <sodium.h>
#include <span>
#include <vector>

namespace tessalune::lock {

namespace {

constexpr std::size_t kSaltSize = crypto_pwhash_SALTBYTES; // 16
constexpr std::size_t kNonceSize = 12;

using Key = std::array<std::uint8_t, aes_gcm::kKeySize>;

// The wrapping key, wiped when it goes.
struct DerivedKey {
    Key bytes{};
    // Runs on every way out, errors included; sodium_memzero is not optimised away as a plain
    // memset may be.
    ~DerivedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

// The cost limits are not written into the wrapped text, so changing them would leave seeds
// wrapped earlier impossible to open. The salt must be kSaltSize bytes, as libsodium gets only its
// pointer.
bool derive(DerivedKey& key, std::string_view passcode, std::span<const std::uint8_t> salt) {
    return sodium_ready() &&
           crypto_pwhash(key.bytes.data(), key.bytes.size(), passcode.data(), passcode.size(), salt.data(),
                         kPasscodeOpsLimit, kPasscodeMemLimit, crypto_pwhash_ALG_ARGON2ID13) == 0;
}

const std::uint8_t* bytes_of(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

} // namespace

bool is_wrapped_seed(std::string_view stored) {
    return stored.starts_with(kWrappedSeedPrefix);
}

std::expected<std::string, std::string> wrap_seed(std::string_view seed, std::string_view passcode) {
    // One draw serves both: bytes 0 to 15 are the salt, 16 to 27 the nonce. Drawing anew for each
    // wrapping keeps a key and nonce pair from being used twice, which GCM does not withstand.
    std::array<std::uint8_t, kSaltSize + kNonceSize> drawn{};
    if (auto filled = fill_random(drawn); !filled) {
        return std::unexpected("no random bytes: " + filled.error());
    }
    const std::span<const std::uint8_t> salt(drawn.data(), kSaltSize);
    const std::span<const std::uint8_t> nonce(drawn.data() + kSaltSize, kNonceSize);
    DerivedKey key;
    if (!derive(key, passcode, salt)) {
        return std::unexpected(std::string("the wrapping key could not be derived (not enough memory)"));
    }
    const auto sealed =
        aes_gcm::seal(key.bytes, nonce, std::span(bytes_of(seed), seed.size()), kWrappedSeedPrefix);
    if (!sealed) {
        return std::unexpected(std::string("the seed could not be encrypted"));
    }
    std::vector<std::uint8_t> whole(drawn.begin(), drawn.end());
    whole.insert(whole.end(), sealed->begin(), sealed->end());
    std::string text(sodium_base64_ENCODED_LEN(whole.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), whole.data(), whole.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes a closing zero, which is cut here: a 32-byte seed makes 76
    // bytes, so 105 characters become 104.
    text.resize(text.find('\0'));
    return std::string(kWrappedSeedPrefix) + text;
}

std::expected<std::string, UnwrapProblem> unwrap_seed(std::string_view wrapped, std::string_view passcode) {
    if (!is_wrapped_seed(wrapped) || !sodium_ready()) {
        return std::unexpected(is_wrapped_seed(wrapped) ? UnwrapProblem::Failed : UnwrapProblem::NotWrapped);
    }
    const auto text = wrapped.substr(kWrappedSeedPrefix.size());
    std::vector<std::uint8_t> whole(text.size());
    std::size_t length = 0;
    // With no end pointer given, libsodium refuses text it can't decode to the end. The least
    // length, 16 + 12 bytes and the tag, keeps the splits below within the buffer.
    if (sodium_base642bin(whole.data(), whole.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < kSaltSize + kNonceSize + aes_gcm::kTagSize) {
        return std::unexpected(UnwrapProblem::NotWrapped);
    }
    whole.resize(length);
    const std::span<const std::uint8_t> all(whole);
    DerivedKey key;
    if (!derive(key, passcode, all.first(kSaltSize))) {
        return std::unexpected(UnwrapProblem::Failed);
    }
    auto plain = aes_gcm::open(key.bytes, all.subspan(kSaltSize, kNonceSize),
                               all.subspan(kSaltSize + kNonceSize), kWrappedSeedPrefix);
    if (!plain) {
        return std::unexpected(UnwrapProblem::WrongPasscode);
    }
    std::string seed(plain->begin(), plain->end());
    // Freeing the buffer would leave the seed's bytes in memory, so they are wiped once copied.
    sodium_memzero(plain->data(), plain->size());
    return seed;
}

} // namespace tessalune::lock
