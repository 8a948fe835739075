// pdf_files.h: a PDF job's two files for the front end: where the source and the exported
// translation lie, and the bytes of either. Read only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "commands/app_handle.h"
#include "platform/json/record.h"

namespace velmora::pdf_pages {

struct PdfAssets {
  std::string source_pdf;
  std::optional<std::string> translated_pdf;  // null before the first export

  bool operator==(const PdfAssets&) const = default;
};

// "项目缓存里找不到源 PDF。" when source.pdf is not a regular file; job folder texts pass.
std::expected<PdfAssets, std::string> get_velmora_pdf_assets(const commands::AppHandle& app, std::string_view job_id);

// The file of kind "source" or "translated" (exact); "未知的 PDF 类型: " + kind,
// job_file_path's text for a link there, "文件不存在: " + path for anything but a regular file,
// "读取 PDF 失败: " + cause.
std::expected<std::vector<std::uint8_t>, std::string> read_velmora_pdf_bytes(const commands::AppHandle& app,
                                                                             std::string_view job_id,
                                                                             std::string_view kind);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfAssets> {
  using T = velmora::pdf_pages::PdfAssets;
  static constexpr std::string_view name = "PdfAssets";
  static constexpr auto fields =
      std::make_tuple(required("sourcePdf", &T::source_pdf), optional("translatedPdf", &T::translated_pdf));
};
