// pdf_job_error.h: the error of PDF file operations and the text the user reads for it.
// Commands never hand a PdfJobError to the front end, only its text.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::pdf_pages {

struct PdfJobError {
  enum class Kind : std::uint8_t {
    ReadFailed,           // with detail
    ParseFailed,          // with detail
    Encrypted,
    NoExtractableText,
    OverProcessingLimit,  // with detail
    RuntimeNotReady,      // with detail
    GenerationFailed,     // with detail
    Cancelled,
  };
  Kind kind{};
  std::string detail;  // empty for the kinds without one
  // A generation failure because the engine's process ended or stopped answering, not because of
  // what it was asked: the same pages may go through a fresh one.
  bool engine_lost = false;
  // ... because it stopped answering: the same pages would only hang it again.
  bool engine_hung = false;

  static PdfJobError read_failed(std::string detail) { return {Kind::ReadFailed, std::move(detail)}; }
  static PdfJobError parse_failed(std::string detail) { return {Kind::ParseFailed, std::move(detail)}; }
  static PdfJobError encrypted() { return {Kind::Encrypted, {}}; }
  static PdfJobError no_extractable_text() { return {Kind::NoExtractableText, {}}; }
  static PdfJobError over_processing_limit(std::string detail) {
    return {Kind::OverProcessingLimit, std::move(detail)};
  }
  static PdfJobError runtime_not_ready(std::string detail) { return {Kind::RuntimeNotReady, std::move(detail)}; }
  static PdfJobError generation_failed(std::string detail) { return {Kind::GenerationFailed, std::move(detail)}; }
  static PdfJobError cancelled() { return {Kind::Cancelled, {}}; }
  static PdfJobError engine_process_lost(std::string detail) {
    return {Kind::GenerationFailed, std::move(detail), true};
  }
  static PdfJobError engine_stopped_answering(std::string detail) {
    return {Kind::GenerationFailed, std::move(detail), true, true};
  }

  bool operator==(const PdfJobError&) const = default;
};

// The user text: the kind's fixed part, with the detail after the full-width colon where the
// kind has one ("无法读取 PDF 文件：" + detail, "这份 PDF 加了密码，…").
std::string pdf_job_error_message(const PdfJobError& error);

}  // namespace velmora::pdf_pages
