// png_encoder.h: 8-bit RGBA images to PNG bytes with libspng. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velmora::png {

// Encodes `height` rows of `width` RGBA pixels, `stride` bytes apart, as an 8-bit RGBA PNG
// with the fastest deflate level and no row filter (rendered pages are large and go straight to
// the viewer, so encode time matters more than size). Fails with libspng's error text.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(const std::uint8_t* pixels,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::size_t stride);

// The image of PNG bytes, for tests and tools: width, height and tightly packed RGBA rows.
struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
[[nodiscard]] std::expected<DecodedImage, std::string> decode_rgba(const std::vector<std::uint8_t>& png_bytes);

}  // namespace velmora::png
