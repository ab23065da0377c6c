/*
 * Checks a newly chosen passcode, makes the hash to keep, and tests later entries against that
 * hash. The text hash_passcode returns is what verify_passcode takes. Hashing does not repeat the
 * length check, so check_new_passcode has to come first.
 */
#include "lock/passcode.hpp"

#include "lock/sodium.hpp"

#include <glib.h>
#include <sodium.h>
#include <vector>

namespace tessalune::lock {

std::expected<void, PasscodeProblem> check_new_passcode(std::string_view passcode,
                                                        std::string_view repeated) {
    // Characters, not bytes: six letters of any script are six; text that is not UTF-8 counts
    // byte by byte.
    const auto characters =
        g_utf8_validate(passcode.data(), static_cast<gssize>(passcode.size()), nullptr)
            ? static_cast<std::size_t>(g_utf8_strlen(passcode.data(), static_cast<gssize>(passcode.size())))
            : passcode.size();
    // Length comes before the comparison, so a short passcode that also differs is reported as
    // TooShort.
    if (characters < kMinPasscodeCharacters) {
        return std::unexpected(PasscodeProblem::TooShort);
    }
    if (passcode != repeated) {
        return std::unexpected(PasscodeProblem::Differs);
    }
    return {};
}

std::expected<std::string, std::string> hash_passcode(std::string_view passcode) {
    if (!sodium_ready()) {
        return std::unexpected(std::string("the cryptography library could not start"));
    }
    std::vector<char> out(crypto_pwhash_STRBYTES);
    // libsodium draws a new salt each time, so two hashes of one passcode differ and can't be
    // compared as text.
    if (crypto_pwhash_str_alg(out.data(), passcode.data(), passcode.size(), kPasscodeOpsLimit,
                              kPasscodeMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::unexpected(std::string("the passcode could not be hashed (not enough memory)"));
    }
    return std::string(out.data());
}

bool verify_passcode(std::string_view hash, std::string_view passcode) {
    // crypto_pwhash_STRBYTES counts the closing zero, so a text of that length is already too
    // long.
    if (!sodium_ready() || hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) {
        return false;
    }
    // libsodium reads up to a zero byte, which a string_view need not have.
    const std::string terminated(hash);
    return crypto_pwhash_str_verify(terminated.c_str(), passcode.data(), passcode.size()) == 0;
}

} // namespace tessalune::lock
