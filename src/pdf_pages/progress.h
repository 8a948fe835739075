// progress.h: the payloads of the two PDF progress events and the probe result, written as
// compact JSON in their fixed key order. Each optional field has its one form: written as null,
// or left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/statuses.h"
#include "platform/json/value.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kPdfPageProgressEvent = "velmora-pdf-page-progress";
inline constexpr std::string_view kPdf2zhProgressEvent = "velmora-pdf2zh-progress";

struct PdfPageProgress {
  std::string job_id;
  std::optional<std::string> target_lang;  // null when none
  std::optional<std::string> run_id;       // null when none
  std::uint32_t page_number = 0;
  Recorded<PageStatus> status;
  std::optional<PageResultKind> result_kind;  // left out when none
  std::optional<std::uint32_t> translated_unit_count;
  std::optional<std::uint32_t> fallback_unit_count;
};

struct Pdf2zhProgress {
  std::string job_id;
  std::string phase;  // warmup, translate, render
  std::optional<std::uint8_t> percent;  // null when none
  std::string message;
  std::optional<std::uint32_t> current_page;  // the four counts: left out when none
  std::optional<std::uint32_t> total_pages;
  std::optional<std::uint32_t> completed_pages;
  std::optional<std::uint64_t> translated_chars;
};

// An event ready to send: its name and payload.
struct PdfEvent {
  std::string_view name;
  json::Value payload;
};

std::string serialize_pdf_page_progress(const PdfPageProgress& progress);
std::string serialize_pdf2zh_progress_text(const Pdf2zhProgress& progress);
// The engine progress paired with its event name; a writer failure yields its message.
std::expected<PdfEvent, std::string> serialize_pdf2zh_progress(const Pdf2zhProgress& progress);
// The result of probe_pdf_runtime: the four snake_case keys, always written.
std::string serialize_pdf_runtime_probe(const PdfRuntimeProbe& probe);

}  // namespace velmora::pdf_pages
