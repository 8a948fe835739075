// source_state.h: PdfSourceMetadata, the record of the PDF a job was made from
// (pdf_source.json in the job folder): page count, SHA-256 fingerprint, file name, original
// path and two times. No state between calls; callers hold the job folder's lock around
// read-change-write cycles.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/environment.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kPdfSourceFileName = "pdf_source.json";

struct PdfSourceMetadata {
  std::uint32_t schema_version = 1;
  std::uint32_t page_count = 0;
  std::string source_fingerprint;  // "sha256:" + 64 lower-case hex digits
  std::string filename;
  std::optional<std::string> original_path;
  std::string imported_at;  // unix ms text
  std::string updated_at;   // unix ms text

  bool operator==(const PdfSourceMetadata&) const = default;
};

// Hashes the file in reads of 64 KiB. Fails with "无法读取 PDF 指纹 " / "无法计算 PDF 指纹 " +
// path + ": " + cause; writes nothing. `imported_at` none: the build's own reading of `env`'s clock.
std::expected<PdfSourceMetadata, std::string> build_pdf_source_metadata(
    const std::filesystem::path& pdf_path, std::uint32_t page_count, std::string_view filename,
    std::optional<std::string> original_path, std::optional<std::string> imported_at, const platform::Environment& env);

// None when pdf_source.json is not an existing regular file; else the record, or the checked
// reader's message ("无法读取 JSON 文件 …", "JSON 文件格式错误 …").
std::expected<std::optional<PdfSourceMetadata>, std::string> load_pdf_source_metadata(
    const std::filesystem::path& job_dir);

// Replaces pdf_source.json atomically; the writer's message on failure.
std::expected<void, std::string> save_pdf_source_metadata(const std::filesystem::path& job_dir,
                                                          const PdfSourceMetadata& record,
                                                          const platform::Environment& env);

// File form (pretty) and result form (compact); the reader takes either.
std::string serialize_pdf_source_metadata(const PdfSourceMetadata& record);
std::string serialize_pdf_source_metadata_compact(const PdfSourceMetadata& record);
std::expected<PdfSourceMetadata, std::string> deserialize_pdf_source_metadata(std::string_view text);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfSourceMetadata> {
  using T = velmora::pdf_pages::PdfSourceMetadata;
  static constexpr std::string_view name = "PdfSourceMetadata";
  static constexpr auto fields =
      std::make_tuple(required("schemaVersion", &T::schema_version), required("pageCount", &T::page_count),
                      required("sourceFingerprint", &T::source_fingerprint), required("filename", &T::filename),
                      optional("originalPath", &T::original_path), required("importedAt", &T::imported_at),
                      required("updatedAt", &T::updated_at));
};
