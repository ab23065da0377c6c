#include "bridge/encode.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <openssl/evp.h>
#include <sys/mman.h>

namespace tessalune::bridge {

std::string encode_string(std::string_view text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// The decimal digits of every byte value followed by a comma, with its length.
struct ByteTexts {
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> size{};

    constexpr ByteTexts() {
        for (unsigned value = 0; value < 256; ++value) {
            auto& out = text[value];
            std::uint8_t n = 0;
            if (value >= 100) {
                out[n++] = static_cast<char>('0' + value / 100);
            }
            if (value >= 10) {
                out[n++] = static_cast<char>('0' + value / 10 % 10);
            }
            out[n++] = static_cast<char>('0' + value % 10);
            out[n++] = ',';
            size[value] = n;
        }
    }
};

constexpr ByteTexts kByteTexts;

// A large fresh buffer costs more in page faults than in writing: ask for huge pages over its
// untouched middle, so a 64 MiB file's 240 MB of text faults in 2 MiB steps instead of 4 KiB
// ones. Only a hint: where the kernel declines, nothing changes.
void advise_huge_pages(char* buffer, std::size_t length) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    if (length < 4 * kHugePage) {
        return;
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(buffer) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(buffer) + length) & ~(kHugePage - 1);
    if (end > start) {
        ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
}

} // namespace

std::string encode_bytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return "[]";
    }
    // Size the output exactly so the loop never reallocates.
    std::size_t length = 1; // "["
    for (auto byte : bytes) {
        length += kByteTexts.size[byte];
    }
    std::string out;
    // No zero-fill first: every byte of the buffer is written below.
    // The operation works on exactly `length` bytes and returns that count.
    out.resize_and_overwrite(length, [&](char* buffer, std::size_t) {
        advise_huge_pages(buffer, length);
        char* cursor = buffer;
        char* const end = buffer + length;
        *cursor++ = '[';
        for (auto byte : bytes) {
            // Copying four bytes is cheaper than a variable-length copy; the spare bytes are
            // overwritten by the next value or, at the end, by the closing bracket.
            const auto& text = kByteTexts.text[byte];
            const auto n = kByteTexts.size[byte];
            if (cursor + 4 <= end) {
                std::memcpy(cursor, text.data(), 4);
            } else {
                std::memcpy(cursor, text.data(), n);
            }
            cursor += n;
        }
        // The last value's comma becomes the closing bracket.
        end[-1] = ']';
        return length;
    });
    return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; encode in pieces that are a multiple of three bytes.
    constexpr std::size_t kPiece = std::size_t{3} << 20;
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        const auto length = std::min(kPiece, bytes.size() - offset);
        written +=
            static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                                     bytes.data() + offset, static_cast<int>(length)));
    }
    text.resize(written);
    return text;
}

} // namespace tessalune::bridge
