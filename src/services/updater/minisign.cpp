/*
 * Checks files against minisign signatures, with OpenSSL doing the cryptography. Keys and
 * signatures are first parsed from text into fixed-size arrays. verify_descriptor then compares
 * the key ids, checks the signature of the file and last the one over the trusted comment. Until
 * that has succeeded the comment is mere text, so SignedRelease::from_trusted_comment, which only
 * splits it, belongs after it. A mismatch is reported as an error just like a read failure, so
 * success means that all three checks passed.
 */
#include "services/updater/minisign.hpp"

#include "support/file_descriptor.hpp"
#include "support/os_error.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessalune::services::updater {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The value of a base64 digit, 0 to 63, or -1. "=" is no digit, so padding in a wrong place makes
// the decoding fail.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Strict standard base64 with padding; surrounding white space is ignored.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    // Empty text is refused as well, so a blank line does not pass as zero bytes.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        // Each digit adds 6 bits, so four of them fill 24 bits, which leave as three bytes,
        // highest first.
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    // A padded last group holds 18 or 12 bits and is shifted up to 24, so its bytes sit where they
    // do in a full group. For "TQ==" the digits 19 and 16 give 1232, and 1232 << 12 >> 16 is 77,
    // the letter M.
    if (padding == 1) {
        group <<= 6;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        out.push_back(static_cast<std::uint8_t>(group >> 8));
    } else if (padding == 2) {
        group <<= 12;
        out.push_back(static_cast<std::uint8_t>(group >> 16));
    }
    return out;
}

// The lines are views into text, so the string behind it must outlive them. Empty lines are kept,
// since the parsers go by position, but a final newline adds none: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The text itself when it already is a minisign file, or its base64 decoding when that is one.
std::optional<std::string> as_minisign_file(std::string_view text) {
    auto start = text.find_first_not_of(" \t\r\n");
    if (start != std::string_view::npos && text.substr(start).starts_with(kUntrustedPrefix)) {
        return std::string(text.substr(start));
    }
    // A bare key line decodes here too, but its bytes do not start with the comment prefix. The
    // result is then nullopt, and MinisignPublicKey::parse falls back on the text it was given.
    if (auto decoded = decode_base64(text);
        decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size())
                       .starts_with(kUntrustedPrefix)) {
        return std::string(decoded->begin(), decoded->end());
    }
    return std::nullopt;
}

// bytes must hold at least offset + N elements; the parsers see to that by testing the exact size
// first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

// False covers a key or context that could not be set up as well as a signature that does not
// match, so a failure inside OpenSSL is not taken for a match. No digest is named because Ed25519
// does its own hashing.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    const std::array<std::uint8_t, 64>& signature, const unsigned char* message,
                    std::size_t length) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // OpenSSL wants a non-null pointer even for an empty message.
    static const unsigned char kNothing = 0;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), length == 0 ? &kNothing : message,
                            length) == 1;
}

// Reads from the current offset, so the caller rewinds first, and leaves the offset at the end of
// the file. The error text is bare; verify_descriptor puts it into a sentence.
std::expected<std::array<unsigned char, 64>, std::string> blake2b512_of(int fd) {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
        return std::unexpected(std::string("BLAKE2b-512 is not available"));
    }
    std::vector<unsigned char> buffer(std::size_t{1} << 16);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::unexpected(os_error_text(errno));
        }
        if (got == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    return digest;
}

// The legacy algorithm signs the file itself; Ed25519 cannot take it in pieces, so the file is
// mapped rather than read into memory.
std::expected<bool, std::string> verify_mapped(int fd, const MinisignPublicKey& key,
                                               const MinisignSignature& signature) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(os_error_text(errno));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is checked as an empty message instead.
    if (size == 0) {
        return ed25519_verify(key.key, signature.signature, nullptr, 0);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) {
        return std::unexpected(os_error_text(errno));
    }
    const bool good =
        ed25519_verify(key.key, signature.signature, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    // False means a mismatch; the error side is kept for a file that could not be examined at all.
    return good;
}

} // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::string text;
    // Walked from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 read
    // "0807060504030201".
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
        text += fmt::format("{:02X}", *it);
    }
    return text;
}

// Takes a key file, the base64 of one, or the key line alone. file owns the text that lines and
// encoded point into, so it has to live until the decoding is done.
std::expected<MinisignPublicKey, std::string> MinisignPublicKey::parse(std::string_view text) {
    std::string_view encoded = text;
    const auto file = as_minisign_file(text);
    if (file) {
        const auto lines = lines_of(*file);
        if (lines.size() < 2) {
            return std::unexpected(std::string("the public key file has no key line"));
        }
        encoded = lines[1];
    }
    const auto bytes = decode_base64(encoded);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!bytes || bytes->size() != 42) {
        return std::unexpected(std::string("the public key is not a minisign public key"));
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected(std::string("the public key is not an Ed25519 key"));
    }
    MinisignPublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

std::expected<MinisignSignature, std::string> MinisignSignature::parse(std::string_view text) {
    const auto file = as_minisign_file(text);
    if (!file) {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    }
    const auto lines = lines_of(*file);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature. The first is not kept, as neither signature covers it.
    if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(std::string("the signature is incomplete: it needs a trusted comment"));
    }
    const auto bytes = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!bytes || bytes->size() != 74) {
        return std::unexpected(std::string("the signature line is not a minisign signature"));
    }
    MinisignSignature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
    if (algorithm == "ED") {
        signature.algorithm = Algorithm::Prehashed;
    } else if (algorithm == "Ed") {
        signature.algorithm = Algorithm::Legacy;
    } else {
        return std::unexpected(fmt::format("the signature algorithm is not supported"));
    }
    copy_into(signature.key_id, *bytes, 2);
    copy_into(signature.signature, *bytes, 10);
    // The prefix is cut off because the global signature covers the bare comment; one extra space
    // would make verify_descriptor refuse it.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    const auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64) {
        return std::unexpected(std::string("the trusted comment's signature is malformed"));
    }
    copy_into(signature.global_signature, *global, 0);
    return signature;
}

std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                             const std::filesystem::path& path) {
    // Closed on return. A caller that goes on to use the file it verified can keep its own
    // descriptor and call verify_descriptor instead.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::unexpected(fmt::format("cannot open the downloaded file: {}", os_error_text(errno)));
    }
    return verify_descriptor(key, signature, fd.get());
}

std::expected<void, std::string> verify_descriptor(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature, int fd) {
    // Compared first to give a clear message for a wrong key. The id itself proves nothing; the
    // signatures below decide.
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("the file was signed with key {}, not with the configured key {}",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    // Hashing reads from the current offset, and a descriptor that was just written through stands
    // at the end of its data. The mapped path does not depend on the offset.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::unexpected(fmt::format("cannot read the downloaded file: {}", os_error_text(errno)));
    }
    bool good = false;
    // A prehashed signature covers the 64-byte BLAKE2b-512 digest, so the file can be read in
    // pieces; a legacy one covers the file's own bytes.
    if (signature.algorithm == MinisignSignature::Algorithm::Prehashed) {
        const auto digest = blake2b512_of(fd);
        if (!digest) {
            return std::unexpected(fmt::format("cannot read the downloaded file: {}", digest.error()));
        }
        good = ed25519_verify(key.key, signature.signature, digest->data(), digest->size());
    } else {
        const auto verified = verify_mapped(fd, key, signature);
        if (!verified) {
            return std::unexpected(fmt::format("cannot read the downloaded file: {}", verified.error()));
        }
        good = *verified;
    }
    if (!good) {
        return std::unexpected(std::string("the signature does not match the downloaded file"));
    }
    // The global signature covers the file's signature followed by the trusted comment, so the
    // comment (version, file name) cannot be swapped onto another signature.
    std::vector<unsigned char> covered(signature.signature.begin(), signature.signature.end());
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, covered.data(), covered.size())) {
        return std::unexpected(std::string("the signature's trusted comment has been altered"));
    }
    return {};
}

// The words "file:app.AppImage version:1.2.3" give the file "app.AppImage" and the version
// "1.2.3". A word ends at a space or tab, so a value cannot contain either. Words with other
// labels are skipped, and a label that is missing leaves its field empty.
SignedRelease SignedRelease::from_trusted_comment(std::string_view comment) {
    SignedRelease release;
    while (!comment.empty()) {
        const auto start = comment.find_first_not_of(" \t");
        if (start == std::string_view::npos) {
            break;
        }
        comment.remove_prefix(start);
        const auto end = comment.find_first_of(" \t");
        const auto word = comment.substr(0, end);
        comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
        // The first of each wins: a second "version:" cannot override what was signed first.
        if (word.starts_with("version:") && release.version.empty()) {
            release.version = word.substr(8);
        } else if (word.starts_with("file:") && release.file.empty()) {
            release.file = word.substr(5);
        }
    }
    return release;
}

} // namespace tessalune::services::updater
