/*
 * Decodes minisign keys and signatures and checks them with libsodium. Both texts are split by
 * lines_of(), their Base64 lines decoded, and the fixed-size binary fields picked out by offset.
 * verify_minisign() succeeds only after the key id, the file signature and the global signature
 * have each matched. The sodium_init() call in decode_base64() precedes the other libsodium calls,
 * because verification decodes first.
 */
#include "shell/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace velmora::shell {
namespace {

// The views point into `text`, which must outlive them. Blank lines vanish and a CR before the
// newline is cut, so "a\r\n\r\nb" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  // Decoded Base64 is never longer than its text, so this size suffices; the real length is set
  // afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("not valid Base64"));
  }
  out.resize(length);
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return std::unexpected(std::string("the public key is empty"));
  // The key line is last in both accepted forms, with or without a comment line above it.
  auto raw = decode_base64(lines.back());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the size test makes the fixed offsets
  // below valid.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::string_view message) {
  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // alone.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  // "ED" signs the BLAKE2b hash of the file, "Ed" the file itself; the two differ only in case.
  bool prehashed = sig->compare(0, 2, "ED") == 0;
  if (!prehashed && sig->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("unsupported signature algorithm"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int verified;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("the signature does not match the file"));
  std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties the comment to this one signature.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace velmora::shell
