// sha256.cpp: over OpenSSL's EVP interface. The calls cannot fail for SHA-256 short of running
// out of memory, which aborts like any other allocation failure.
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <utility>

namespace velmora::sha256 {
namespace {

EVP_MD_CTX* context(void* p) { return static_cast<EVP_MD_CTX*>(p); }

}  // namespace

// A constructed Hasher has a context ready for data; failure ends the process, so callers have no
// error to handle.
Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(context(ctx_), EVP_sha256(), nullptr) != 1) std::abort();
}

// EVP_MD_CTX_free accepts null, which is what a moved-from Hasher holds.
Hasher::~Hasher() { EVP_MD_CTX_free(context(ctx_)); }

// Leaves `other` without a context: it may be destroyed or assigned to, but must not hash.
Hasher::Hasher(Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// The old context passes to `other` and is freed with it; assigning to itself changes nothing.
Hasher& Hasher::operator=(Hasher&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Hasher::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer, so it is skipped before OpenSSL sees it.
  if (!data.empty() && EVP_DigestUpdate(context(ctx_), data.data(), data.size()) != 1) std::abort();
}

void Hasher::update(std::string_view data) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest Hasher::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context(ctx_), out.data(), &length) != 1 || length != out.size()) std::abort();
  return out;
}

Digest digest(std::span<const std::uint8_t> data) {
  Hasher hasher;
  hasher.update(data);
  return hasher.finish();
}

Digest digest(std::string_view data) {
  Hasher hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    // The high four bits come first, so 0x4F gives "4f".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string hex_digest(std::span<const std::uint8_t> data) { return to_hex(digest(data)); }

std::string hex_digest(std::string_view data) { return to_hex(digest(data)); }

}  // namespace velmora::sha256
