/*
 * Turns a PDF into a fingerprinted record and moves such records between memory, JSON text and the
 * job folder. Building only reads the PDF and returns the record; nothing reaches disk until a
 * caller hands it to the save function. Saving and loading go through the text functions here, so
 * the header's field table decides the file's form.
 */
#include "pdf_pages/source_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/sha256.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

namespace {

// Bounds the memory used for a PDF of any size; the digest does not depend on it, as the hasher
// takes the blocks as one stream.
constexpr std::size_t kHashBlockBytes = 65536;

// Closes on every path out.
struct FileDescriptor {
  // Negative means nothing to close, which is what a failed open leaves here; 0 is a valid
  // descriptor.
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<PdfSourceMetadata, std::string> build_pdf_source_metadata(const std::filesystem::path& pdf_path,
                                                                        std::uint32_t page_count,
                                                                        std::string_view filename,
                                                                        std::optional<std::string> original_path,
                                                                        std::optional<std::string> imported_at,
                                                                        const platform::Environment& env) {
  // Read once, before hashing, so a record built without `imported_at` gets two equal times.
  const std::string now = env.unix_ms_text();
  // The job's own copy, never a link (one planted there would be hashed as the source).
  FileDescriptor file{::open(pdf_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  // A link as the last path component ends here too, since O_NOFOLLOW makes the open fail.
  if (file.fd < 0) return std::unexpected("无法读取 PDF 指纹 " + pdf_path.string() + ": " + jobs::os_error_text(errno));
  sha256::Hasher hasher;
  std::array<std::uint8_t, kHashBlockBytes> buffer;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses and repeats nothing.
      if (errno == EINTR) continue;
      return std::unexpected("无法计算 PDF 指纹 " + pdf_path.string() + ": " + jobs::os_error_text(errno));
    }
    if (n == 0) break;
    // Only the first n bytes are fresh: a file of 150000 bytes can come as 65536, 65536 and 18928,
    // with old bytes behind the last.
    hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  PdfSourceMetadata record;
  record.schema_version = 1;
  record.page_count = page_count;
  record.source_fingerprint = "sha256:" + sha256::to_hex(hasher.finish());
  record.filename = std::string(filename);
  record.original_path = std::move(original_path);
  record.imported_at = imported_at ? std::move(*imported_at) : now;
  record.updated_at = now;
  return record;
}

std::string serialize_pdf_source_metadata(const PdfSourceMetadata& record) {
  return json::write_text(record, json::Style::Pretty);
}

std::string serialize_pdf_source_metadata_compact(const PdfSourceMetadata& record) {
  return json::write_text(record, json::Style::Compact);
}

std::expected<PdfSourceMetadata, std::string> deserialize_pdf_source_metadata(std::string_view text) {
  return json::read_text<PdfSourceMetadata>(text);
}

std::expected<std::optional<PdfSourceMetadata>, std::string> load_pdf_source_metadata(
    const std::filesystem::path& job_dir) {
  const std::filesystem::path path = job_dir / std::string(kPdfSourceFileName);
  std::error_code ec;
  // With `ec` passed, a failed status check gives false instead of throwing, so it loads as none.
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<PdfSourceMetadata>();
  auto record = jobs::read_json_file(path, deserialize_pdf_source_metadata);
  if (!record) return std::unexpected(std::move(record).error());
  return std::optional<PdfSourceMetadata>(std::move(*record));
}

std::expected<void, std::string> save_pdf_source_metadata(const std::filesystem::path& job_dir,
                                                          const PdfSourceMetadata& record,
                                                          const platform::Environment& env) {
  const std::filesystem::path path = job_dir / std::string(kPdfSourceFileName);
  // The record is written as given; a caller that changed it sets `updated_at` itself.
  return jobs::write_json_text_atomic(path, serialize_pdf_source_metadata(record), env);
}

}  // namespace velmora::pdf_pages
