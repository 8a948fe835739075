// rasterize.h: page previews. A page of a PDF file rendered with PDFium at a given width and
// encoded as PNG, through the shared PngCache; the two render commands; and the choice of the
// target language a PDF command works on.
//
// Lock rule: the cache lookup holds only the cache lock; a render holds the PDFium lock and
// takes the cache lock inside it for the insertion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "pdf_pages/pdf_job_error.h"
#include "pdf_pages/png_cache.h"
#include "velmora_jobs/records/job_bundle.h"

namespace velmora::pdf_pages {

inline constexpr std::uint32_t kMinRenderWidth = 200;
inline constexpr std::uint32_t kMaxRenderWidth = 1800;

inline constexpr int kMaxRenderHeight = 20000;

// The most a page's content may come to once decoded: a few megabytes of file can inflate to
// gigabytes, which would hold a render or the engine for minutes. Pages of real documents stay
// far below it.
inline constexpr std::uint64_t kMaxPageContentBytes = std::uint64_t{128} << 20;
// Refuses the first of `page_numbers` (from 1) whose decoded content is over
// kMaxPageContentBytes: OverProcessingLimit, "第 <n> 页的内容解压后超过 128 MiB。"; a file
// the check cannot read is left to the caller's own reading, which reports it.
std::expected<void, PdfJobError> check_page_content_size(const std::filesystem::path& path,
                                                         const std::vector<std::uint32_t>& page_numbers);

// The requested width clamped to 200..1800.
std::uint32_t clamp_render_width(std::uint32_t requested);

// The bitmap of a page of `page_width` x `page_height` points (both > 0) rendered `width`
// pixels wide: as high as the page's proportions give (at least 1 pixel). A page that would be
// higher than kMaxRenderHeight is rendered that high and proportionally narrower instead.
struct RenderSize {
  std::uint32_t width;
  int height;
};
RenderSize render_size(std::uint32_t width, double page_width, double page_height);

// The PNG bytes of page `page_index` (from 0) of the PDF at `path`, `width` (clamped) pixels
// wide (narrower only for a page too tall, see render_size) on opaque white, annotations and form fields drawn. A hit
// in `cache` (null: none) answers without PDFium. Errors: ReadFailed (path not UTF-8, index past the end), Encrypted,
// ParseFailed (open, page, render, encode), RuntimeNotReady (binding). Failures are not cached.
std::expected<std::vector<std::uint8_t>, PdfJobError> render_pdf_page_png(const commands::AppHandle& app,
                                                                          PngCache* cache,
                                                                          const std::filesystem::path& path,
                                                                          std::uint32_t page_index,
                                                                          std::uint32_t width);

// The requested language when it is not blank (kept untrimmed), else the first source file's
// target language, else the document's.
std::string resolve_target_lang(const jobs::VelmoraJobBundle& bundle, const std::optional<std::string>& requested);

// The commands. Texts: those of pdf_path_for_kind, "文件不存在: " + path, a PdfJobError's text;
// for the translated page "页码必须从 1 开始。", the job loading texts and
// "第 {page} 页还没有译文 PDF。".
std::expected<std::vector<std::uint8_t>, std::string> render_velmora_pdf_page_as_png(
    const commands::AppHandle& app, PngCache* cache, std::string_view job_id, std::string_view kind,
    std::uint32_t page_index, std::uint32_t target_width);
std::expected<std::vector<std::uint8_t>, std::string> render_velmora_pdf_translated_page_as_png(
    const commands::AppHandle& app, PngCache* cache, std::string_view job_id, std::uint32_t page_number,
    const std::optional<std::string>& target_lang, std::uint32_t target_width);

}  // namespace velmora::pdf_pages
