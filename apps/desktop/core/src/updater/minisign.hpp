#pragma once
// minisign public keys and signatures (Ed25519 through libsodium).
//
// Accepted public-key forms: the key file ("untrusted comment: ..." line, then the Base64 key
// line), the Base64 key line alone, or the whole key file Base64-encoded once more (the form of
// the update settings). The key line decodes to "Ed", an 8-byte key id and the 32-byte key.
//
// Accepted signature forms: the signature file, or the whole file Base64-encoded once more (the
// form of update manifests). The file holds an "untrusted comment:" line; the Base64 of the
// algorithm ("Ed": Ed25519 over the data; "ED": Ed25519 over the data's BLAKE2b-512 digest), the
// key id and the 64-byte signature; a "trusted comment: " line; and the Base64 of the 64-byte
// global signature over the signature bytes followed by the trusted comment's text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace pw {

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 digest of the data
    MinisignKeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string minisign_key_id_text(const MinisignKeyId& id);

// Whether the signature was made by `key`: same key id, the trusted comment's global signature
// and the signature over `data` all valid.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig,
                             std::span<const std::uint8_t> data);
// The key-id check alone, for refusing before any data is fetched.
Result<void> check_minisign_key_id(const MinisignPublicKey& key, const MinisignSignature& sig);

}  // namespace pw
