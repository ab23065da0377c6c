#pragma once

#include <cstddef>
#include <cstdint>

namespace tessalune::lock {

// Argon2id's cost for the passcode, for its hash and for the key it derives: 3 passes over
// 64 MiB, about a third of a second on a desktop.
inline constexpr unsigned long long kPasscodeOpsLimit = 3;
inline constexpr std::size_t kPasscodeMemLimit = std::size_t{64} << 20;

// Whether libsodium is initialised (once, on first use, from any thread).
bool sodium_ready();

} // namespace tessalune::lock
