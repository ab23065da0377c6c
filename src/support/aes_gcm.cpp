/*
 * Encrypts and authenticates bytes through OpenSSL's EVP interface, and reverses it. Both
 * directions run one sequence on a context of their own: cipher, nonce length, key and nonce,
 * additional data, then the payload. They part at the tag, which seal fetches after the final step
 * and open must supply before it. No state outlives a call, so the caller keeps the nonce, and
 * must not use one twice under the same key.
 */
#include "support/aes_gcm.hpp"

#include <memory>
#include <openssl/evp.h>

namespace tessalune::aes_gcm {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() {
    return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> plaintext,
                                              std::string_view additional_data) {
    const auto context = new_context();
    // GCM ciphertext is as long as its plaintext, so the tag starts at plaintext.size(): 100 bytes
    // in give 116 out, with the tag in bytes 100 to 115.
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    int length = 0;
    int final_length = 0;
    // The nonce length has to be set before the nonce itself, hence two init calls. The update
    // with a null output feeds the additional data; the next one overwrites length with the
    // ciphertext's count.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes_of(additional_data),
                          static_cast<int>(additional_data.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                          static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), out.data() + length, &final_length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) ==
            1;
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t, kKeySize> key,
                                              std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> sealed,
                                              std::string_view additional_data) {
    // Anything shorter than a tag would make the subtraction below wrap around. Exactly 16 bytes
    // pass: they are the seal of an empty plaintext.
    if (sealed.size() < kTagSize) {
        return std::nullopt;
    }
    const auto context = new_context();
    const auto ciphertext_size = sealed.size() - kTagSize;
    std::vector<std::uint8_t> plaintext(ciphertext_size + kTagSize);
    // The tag is handed over as the library wants it, writable.
    std::vector<std::uint8_t> tag(sealed.begin() + static_cast<std::ptrdiff_t>(ciphertext_size),
                                  sealed.end());
    int length = 0;
    int final_length = 0;
    // The final step compares the tag, so until it returns 1 the bytes already in plaintext are
    // unauthenticated and must not leave this function.
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytes_of(additional_data),
                          static_cast<int>(additional_data.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), plaintext.data(), &length, sealed.data(),
                          static_cast<int>(ciphertext_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &final_length) == 1;
    if (!ok) {
        return std::nullopt;
    }
    plaintext.resize(static_cast<std::size_t>(length + final_length));
    return plaintext;
}

} // namespace tessalune::aes_gcm
