/*
 * Parses minisign public keys and signatures and checks them with libsodium's Ed25519. The two
 * parsers split the text into lines, decode the Base64 ones and copy out fields at fixed offsets,
 * so later steps work on plain structs. A verification then has two halves, the signature over the
 * content and the global signature over the trusted comment, and a caller needs both before
 * relying on either. Decoding also initialises libsodium, and since both parsers decode, a key or
 * signature obtained from them has already done so before a check runs.
 */
#include "updates/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace velmora::updates {
namespace {

// Empty lines are dropped and a trailing CR is cut, so "a\r\n\r\nb" gives {"a", "b"} and CRLF
// files parse like LF ones. The views point into `text`, which must outlive them.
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
  // sodium_init may be called repeatedly: it returns 1 when the library is already set up, and
  // only a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  // Base64 turns four characters into at most three bytes, so a buffer as long as the text cannot
  // be too small; it is cut to the decoded length below.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // With no ignore list and no end pointer, libsodium must consume the entire text: a stray blank
  // or line break inside it is an error, not a stopping point.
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
  // Taking the last non-empty line accepts both the two-line key file and a bare key line.
  auto raw = decode_base64(lines.back());
  // The decoded key is 42 bytes: 2 of algorithm, 8 of key id, 32 of key. The size test also keeps
  // the copies from offsets 2 and 10 within the data.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The line positions are fixed: comment, signature, trusted comment, global signature. Lines
  // after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  auto sig = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is a bare
  // 64 bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature is not a minisign signature"));
  }
  MinisignSignature out;
  // Only the case of the second letter differs: "ED" means a signed digest, "Ed" the signed bytes
  // themselves. Other algorithms are refused.
  out.prehashed = sig->compare(0, 2, "ED") == 0;
  if (!out.prehashed && sig->compare(0, 2, "Ed") != 0)
    return std::unexpected(std::string("unsupported signature algorithm"));
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<void, std::string> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& sig) {
  if (sig.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
  // The global signature covers the 64 raw signature bytes followed directly by the comment text.
  // This ties the comment to this one signature, so a comment taken from another signature file
  // does not match. The text must stay byte for byte as it was parsed.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

namespace {

std::expected<void, std::string> verify_bytes(const MinisignPublicKey& key, const MinisignSignature& sig,
                                              const unsigned char* bytes, std::size_t size) {
  // Comparing key ids first only gives a clearer error; the proof is the Ed25519 check below.
  // `bytes` is whatever was signed, either the content or its digest, and the caller picks which.
  if (sig.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
  if (crypto_sign_verify_detached(sig.signature.data(), bytes, size, key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_message(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                std::string_view message) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!sig.prehashed) return verify_bytes(key, sig, bytes, message.size());
  // crypto_generichash_BYTES_MAX is 64, which makes this the 512-bit BLAKE2b digest; the null key
  // selects unkeyed hashing.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, message.size(), nullptr, 0);
  return verify_bytes(key, sig, digest, sizeof digest);
}

std::expected<void, std::string> verify_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                                             const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int e = errno;
    ::close(fd);
    return std::unexpected("cannot read " + path.string() + ": " + std::strerror(e));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  std::expected<void, std::string> verified;
  if (!sig.prehashed) {
    // The whole message is signed: map it rather than copy it.
    void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // An empty file is not mapped, since mmap rejects a zero length. It goes on as a null pointer
    // with size 0, which differs from MAP_FAILED.
    if (mapped == MAP_FAILED) {
      verified = std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
    } else {
      verified = verify_bytes(key, sig, static_cast<const unsigned char*>(mapped), size);
      if (mapped != nullptr) ::munmap(mapped, size);
    }
    ::close(fd);
    return verified;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Pieces of at most 1 MiB (1 << 20 bytes) bound the memory used whatever the file's size; the
  // buffer is on the heap to spare the stack.
  std::vector<unsigned char> buffer(std::size_t{1} << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing, so it is repeated without touching the
    // hash.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected("cannot read " + path.string() + ": " + std::strerror(e));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  // The digest does not depend on how the reads were cut, so it equals the one verify_message
  // computes over the same bytes in one go.
  crypto_generichash_final(&state, digest, sizeof digest);
  return verify_bytes(key, sig, digest, sizeof digest);
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text,
                                                 std::string_view message) {
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  // The content is checked first, and the first failure is the one returned; success needs both
  // checks.
  if (auto ok = verify_message(key, *sig, message); !ok) return ok;
  return verify_trusted_comment(key, *sig);
}

std::optional<std::string_view> trusted_comment_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::size_t end = comment.find_first_of(" \t");
    const std::string_view field = comment.substr(0, end);
    // The colon must follow the name directly, so "file" does not match "filename:x". Only that
    // first colon separates: "file:a:b" yields "a:b". The first matching field wins, and the
    // result is a view into `comment`.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return field.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    comment.remove_prefix(end);
  }
  return std::nullopt;
}

}  // namespace velmora::updates
