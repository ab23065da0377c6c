/*
 * Turns text and bytes into forms that fit a reply: a JSON string literal or base64.
 */
#include "bridge/encode.hpp"

#include <algorithm>
#include <cstdint>
#include <openssl/evp.h>

namespace tessalune::bridge {

std::string encode_string(std::string_view text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; encode in pieces that are a multiple of three bytes.
    constexpr std::size_t kPiece = std::size_t{3} << 20;
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const auto length = std::min(kPiece, bytes.size() - offset);
        // The count excludes the NUL that EVP_EncodeBlock appends, so the next piece overwrites it
        // and the last one lands on the string's own terminator.
        written +=
            static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                     bytes.data() + offset, static_cast<int>(length)));
    }
    text.resize(written);
    return text;
}

} // namespace tessalune::bridge
