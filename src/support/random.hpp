#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tessalune {

// Fills bytes from the operating system's random generator; the error describes why it could
// not (a kernel without getrandom, say).
std::expected<void, std::string> fill_random(std::span<std::uint8_t> bytes);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> random_bytes() {
    std::array<std::uint8_t, N> bytes{};
    if (auto filled = fill_random(bytes); !filled) {
        return std::unexpected(filled.error());
    }
    return bytes;
}

} // namespace tessalune
