#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessalune::lock {

// The app lock's passcode. It is never stored: what is kept is an Argon2id hash (libsodium's
// encoded form, which carries its salt and parameters), made with at least 3 passes over 64 MiB,
// so a copy of the file does not give the passcode away cheaply.

inline constexpr std::size_t kMinPasscodeCharacters = 6;

// Why a new passcode cannot be taken, as the Preferences show it: too short (fewer than six
// characters, counted as a person counts them, not in bytes), or the two entries differ.
enum class PasscodeProblem { TooShort, Differs };
std::expected<void, PasscodeProblem> check_new_passcode(std::string_view passcode, std::string_view repeated);

// The hash to keep; the error says why none could be made (the memory could not be had).
std::expected<std::string, std::string> hash_passcode(std::string_view passcode);

// Whether the passcode is the one the hash was made from. A hash that is not one (a damaged
// file) verifies nothing.
bool verify_passcode(std::string_view hash, std::string_view passcode);

} // namespace tessalune::lock
