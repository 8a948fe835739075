// pdfium_binding.h: the process-wide PDFium binding and the one lock around every PDFium call.
//
// The library is not linked: libpdfium.so is looked up under
// resources/pdf-sidecar/pdfium/linux-x64/ in the application handle's resource folder (the
// program's own; then under "_up_/" there), loaded on first use and kept until the process
// ends, one binding per resource folder (the program has one; a test may give its own). A
// failed attempt leaves no binding, so the next use tries again from the start. Lock rule: every PDFium call, the
// binding included, is made while holding pdfium_mutex(), from loading a document until it is closed; nothing that
// holds it waits for another lock of the PDF pages code except the PNG cache's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.h"
#include "platform/json/record.h"
#include "platform/mutex.h"
#include "pdf_pages/pdf_job_error.h"
#include "pdf_pages/pdfium_api.h"

namespace velmora::pdf_pages {

// Relative to the resource folder.
inline constexpr std::string_view kPdfiumRelativePath = "resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so";
inline constexpr std::string_view kPdfiumNotFoundMessage =
    "找不到 pdfium 库文件。期望位置：resources/pdf-sidecar/pdfium/linux-x64/libpdfium.so";

// The process-wide PDFium lock, taken with platform::MutexLock. Blocking; held for one whole
// operation.
platform::Mutex& pdfium_mutex();

// The first candidate that is an existing regular file: <resources>/<relative path>, then
// <resources>/_up_/<relative path>; none when neither is (or the resource folder is unknown).
std::optional<std::filesystem::path> locate_pdfium_library(const commands::AppHandle& app);

// The bound functions of the app's resource folder, binding them when absent (they stay valid
// until the process ends; call them only under the lock). Fails with kPdfiumNotFoundMessage or
// "加载 pdfium 失败 (<path>): <cause>".
std::expected<const PdfiumApi*, std::string> bind_pdfium(const commands::AppHandle& app) REQUIRES(pdfium_mutex());

// What probe_pdf_runtime answers; snake_case keys, every key always written.
struct PdfRuntimeProbe {
  std::optional<std::string> pdfium_lib_path;
  bool pdfium_lib_loaded = false;
  std::optional<std::string> pdfium_version_tag;  // trimmed VERSION beside the library
  std::optional<std::string> error;

  bool operator==(const PdfRuntimeProbe&) const = default;
};

// Locates the library, reads its VERSION, and binds it when not bound yet. Never fails.
PdfRuntimeProbe probe_pdf_runtime(const commands::AppHandle& app);

// The page count of the PDF at `path`, under the lock: RuntimeNotReady (binding), ReadFailed
// "PDF 路径包含无效字符。" (path not UTF-8), Encrypted (password error), or ParseFailed
// "打开 PDF 失败: " + cause (anything else, a missing file too).
std::expected<std::uint32_t, PdfJobError> pdfium_page_count(const commands::AppHandle& app,
                                                            const std::filesystem::path& path);

// The command: the page count of the job's PDF of that kind (pdf_path_for_kind), or a text ("文件不存在: " + path when
// it is not a regular file, or the PdfJobError's text).
std::expected<std::uint32_t, std::string> count_velmora_pdf_pages(const commands::AppHandle& app,
                                                                  std::string_view job_id, std::string_view kind);

// A readable description of a FPDF_GetLastError code (the cause after "打开 PDF 失败: ").
std::string pdfium_error_description(unsigned long code);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfRuntimeProbe> {
  using T = velmora::pdf_pages::PdfRuntimeProbe;
  static constexpr std::string_view name = "PdfRuntimeProbe";
  static constexpr auto fields = std::make_tuple(
      optional("pdfium_lib_path", &T::pdfium_lib_path), required("pdfium_lib_loaded", &T::pdfium_lib_loaded),
      optional("pdfium_version_tag", &T::pdfium_version_tag), optional("error", &T::error));
};
