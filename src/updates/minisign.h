// minisign.h: verification of minisign signatures (Ed25519, plain or BLAKE2b-prehashed) with
// libsodium, for the updater. Keys and signatures are the texts minisign writes.
//
// A signature file holds the signature of the bytes and a trusted comment with a global
// signature over both; both are checked, and what the trusted comment says can then be read
// (`trusted_comment_field`) and relied on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::updates {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The public key from the text of a minisign public-key file (comment line, key line) or from
// its key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The parts of `text` (the whole .minisig file); nothing is verified yet.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// The key id, and the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& sig);

// The signature of the bytes: `message` held in memory, or the file `path` read in pieces
// (prehashed) or mapped (plain Ed25519 signs the whole message). Call verify_trusted_comment too.
std::expected<void, std::string> verify_message(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                std::string_view message);
std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                             const std::filesystem::path& path);

// Checks `signature_text` over `message`: key id, the signature and the global signature over
// the trusted comment. The error says what did not match.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::string_view message);

// The value of the field `name` ("file" in "timestamp:1700000000\tfile:update.bin"): fields are
// separated by blanks or tabs and are "name:value"; none when the comment has no such field.
std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name);

// Standard Base64 with padding; none for anything else.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace velmora::updates
