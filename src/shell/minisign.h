// minisign.h: verification of minisign signatures (Ed25519, plain or BLAKE2b-prehashed) with
// libsodium, for the updater. Keys and signatures are the texts minisign writes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace velmora::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key from the text of a minisign public-key file (comment line, key line) or from
// its key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

// Checks `signature_text` (the whole .minisig file) over `message`: key id, the signature and
// the global signature over the trusted comment. The error says what did not match.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::string_view message);

// Standard Base64 with padding; none for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace velmora::shell
