// archive_tar_gz.h: a small reader of gzip-compressed tar archives over zlib that hands out
// each entry with its raw type byte (extraction rules refuse some kinds by that byte, which a
// general archive library folds away). GNU long names and links and pax extended headers are
// applied to the entry that follows them, and are also reported themselves as metadata records
// so that the caller can bound their size. Every read of the decompressed stream first looks at
// the cancel flag and fails for good, with the caller's text, once it is set. Not thread-safe;
// one reader per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

namespace velmora::archives {

struct TarEntry {
  char type = '0';                  // the raw type byte ('\0' for an old regular file)
  std::string path;                 // long name or pax path applied
  std::optional<std::string> link;  // link name, long link or pax linkpath applied; none when empty
  std::uint64_t size = 0;           // declared size (pax size applied)
  std::uint32_t mode = 0;           // the mode field
  bool path_valid_utf8 = true;
};

// The decompressed stream of one .tar.gz file, read through a 32 KiB file buffer.
class GzipStream {
 public:
  // A read after `cancel` is set fails with `cancelled_text`.
  static std::expected<std::unique_ptr<GzipStream>, std::string> open(const std::filesystem::path& path,
                                                                      const std::atomic<bool>* cancel,
                                                                      std::string_view cancelled_text);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Up to `size` bytes; 0 at the end of the stream.
  std::expected<std::size_t, std::string> read(std::uint8_t* data, std::size_t size);

 private:
  GzipStream() = default;
  std::FILE* file_ = nullptr;
  z_stream z_{};
  bool z_ready_ = false;
  bool ended_ = false;
  const std::atomic<bool>* cancel_ = nullptr;
  std::string cancelled_text_;
  std::vector<std::uint8_t> in_;
};

class TarReader {
 public:
  explicit TarReader(std::unique_ptr<GzipStream> stream) : stream_(std::move(stream)) {}

  // The next entry, metadata records included; none at the end of the archive.
  std::expected<std::optional<TarEntry>, std::string> next();
  // Reads the current entry's data; 0 when all of it has been read.
  std::expected<std::size_t, std::string> read_data(std::uint8_t* data, std::size_t size);

 private:
  std::expected<void, std::string> read_exact(std::uint8_t* data, std::size_t size);
  std::expected<void, std::string> skip(std::uint64_t size);
  std::expected<void, std::string> finish_current();

  std::unique_ptr<GzipStream> stream_;
  std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
  std::uint64_t padding_ = 0;    // then up to the next 512-byte block
  bool current_is_metadata_ = false;
  char current_type_ = 0;
  std::optional<std::string> pending_path_;
  std::optional<std::string> pending_link_;
  std::optional<std::uint64_t> pending_size_;
  bool ended_ = false;
};

}  // namespace velmora::archives
