// sha256.h: SHA-256 digests (OpenSSL EVP), whole or streamed, as lower-case hex.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// A running digest: feed it with update(), read it once with finish(). Movable, not copyable.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // The digest of everything fed so far. REQUIRES: called once; no update() after.
  Digest finish();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
};

Digest digest(std::span<const std::uint8_t> data);
Digest digest(std::string_view data);

// 64 lower-case hex digits.
std::string to_hex(const Digest& digest);
std::string hex_digest(std::span<const std::uint8_t> data);
std::string hex_digest(std::string_view data);

}  // namespace velmora::sha256
