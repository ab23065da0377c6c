#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalune::services::updater {

// An Ed25519 public key in the minisign format: the algorithm "Ed", an 8-byte key id and the
// 32-byte key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};

    // Accepts the key as base64 (the second line of a minisign public-key file), a whole
    // public-key file, or the base64 text of a whole public-key file.
    static std::expected<MinisignPublicKey, std::string> parse(std::string_view text);
};

// A detached minisign signature: the signature of the file (of its BLAKE2b-512 digest for
// "ED", of the file itself for the legacy "Ed"), the trusted comment and the global signature
// that binds the comment to the file's signature.
struct MinisignSignature {
    enum class Algorithm { Prehashed, Legacy };

    Algorithm algorithm = Algorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};

    // Accepts the text of a .minisig file or the base64 text of one.
    static std::expected<MinisignSignature, std::string> parse(std::string_view text);
};

// A key id as minisign prints it: 16 upper-case hex digits.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks the signature of the file at path against the key, and the trusted comment against
// its global signature. The file is read in pieces (hashed) or mapped (legacy), never copied
// into memory whole.
std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                                             const std::filesystem::path& path);
// The same for an open file, read from its start: what is verified is what the caller goes on
// to use, whatever happens to the file's name meanwhile.
std::expected<void, std::string> verify_descriptor(const MinisignPublicKey& key,
                                                   const MinisignSignature& signature, int fd);

// What a release's trusted comment says of it: "version:1.1.0 file:NAME", among other
// space- or tab-separated "key:value" words (minisign's own "timestamp:…" and "hashed" too).
struct SignedRelease {
    std::string version;
    std::string file;

    static SignedRelease from_trusted_comment(std::string_view comment);
};

} // namespace tessalune::services::updater
