/*
 * Converts between RGBA pixel rows and PNG bytes with libspng. Both directions carry one result
 * code through a chain of calls: a step runs only while the code is still zero, so the first
 * failure skips the rest and its text becomes the error. The contexts sit in an owning pointer, so
 * every return path frees them.
 */
#include "platform/png_encoder.h"

#include <spng.h>

#include <cstdlib>
#include <memory>

namespace velmora::png {

namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

std::string spng_text(int code) { return spng_strerror(code); }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgba(const std::uint8_t* pixels, std::uint32_t width,
                                                                  std::uint32_t height, std::size_t stride) {
  if (width == 0 || height == 0) return std::unexpected("empty image");
  // Widened before the multiplication, because in 32 bits a width of 1073741824 times 4 would wrap
  // to 0 and pass this test.
  if (stride < static_cast<std::size_t>(width) * 4) return std::unexpected("row stride shorter than a row");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected("spng_ctx_new failed");
  int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (rc == 0) rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (rc == 0) rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  // y * stride is computed in size_t and steps over any padding between rows, while row_bytes
  // hands over the pixels alone. The final row's SPNG_EOI is nonzero too, so it also ends the
  // loop.
  for (std::uint32_t y = 0; rc == 0 && y < height; ++y) {
    rc = spng_encode_row(ctx.get(), pixels + y * stride, row_bytes);
  }
  // The last row reports SPNG_EOI once the image is complete.
  if (rc != 0 && rc != SPNG_EOI) return std::unexpected(spng_text(rc));
  std::size_t length = 0;
  int error = 0;
  // The finished buffer passes to the caller and does not go away with the context, hence the copy
  // and the std::free below.
  void* buffer = spng_get_png_buffer(ctx.get(), &length, &error);
  if (!buffer) return std::unexpected(spng_text(error));
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + length);
  std::free(buffer);
  return out;
}

std::expected<DecodedImage, std::string> decode_rgba(const std::vector<std::uint8_t>& png_bytes) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected("spng_ctx_new failed");
  int rc = spng_set_png_buffer(ctx.get(), png_bytes.data(), png_bytes.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  DecodedImage image;
  if (rc == 0) {
    image.width = ihdr.width;
    image.height = ihdr.height;
    // The library's own size is used for the buffer: 3 by 2 pixels in RGBA8 need 24 bytes.
    image.rgba.resize(size);
    rc = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, 0);
  }
  if (rc != 0) return std::unexpected(spng_text(rc));
  return image;
}

}  // namespace velmora::png
