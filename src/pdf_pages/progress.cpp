/*
 * Turns progress records into compact JSON key by key, so the order of the writer calls is the
 * order of the output. Absent values are either written as null or dropped with their key,
 * depending on the field. The event form parses the finished text back into a JSON value.
 */
#include "pdf_pages/progress.h"

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace velmora::pdf_pages {
namespace {

// Tests presence, not value: a count of 0 is written.
template <class X>
void write_if(json::Writer& w, std::string_view key, const std::optional<X>& v) {
  if (!v) return;
  w.key(key);
  w.u64(*v);
}

void write_text_or_null(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) w.string(*v);
  else w.null();
}

}  // namespace

std::string serialize_pdf_page_progress(const PdfPageProgress& p) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("jobId");
  w.string(p.job_id);
  write_text_or_null(w, "targetLang", p.target_lang);
  write_text_or_null(w, "runId", p.run_id);
  w.key("pageNumber");
  w.u64(p.page_number);
  w.key("status");
  w.string(p.status.text());
  if (p.result_kind) {
    w.key("resultKind");
    w.string(status_text(*p.result_kind));
  }
  write_if(w, "translatedUnitCount", p.translated_unit_count);
  write_if(w, "fallbackUnitCount", p.fallback_unit_count);
  w.end_object();
  return out;
}

std::string serialize_pdf2zh_progress_text(const Pdf2zhProgress& p) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("jobId");
  w.string(p.job_id);
  w.key("phase");
  w.string(p.phase);
  w.key("percent");
  if (p.percent) w.u64(*p.percent);
  else w.null();
  w.key("message");
  w.string(p.message);
  write_if(w, "currentPage", p.current_page);
  write_if(w, "totalPages", p.total_pages);
  write_if(w, "completedPages", p.completed_pages);
  write_if(w, "translatedChars", p.translated_chars);
  w.end_object();
  return out;
}

std::expected<PdfEvent, std::string> serialize_pdf2zh_progress(const Pdf2zhProgress& progress) {
  // Going through the text keeps one definition of the keys for both forms.
  auto payload = json::parse(serialize_pdf2zh_progress_text(progress));
  if (!payload) return std::unexpected(std::move(payload).error());
  return PdfEvent{kPdf2zhProgressEvent, std::move(*payload)};
}

std::string serialize_pdf_runtime_probe(const PdfRuntimeProbe& probe) {
  // Keys and their order come from the RecordTraits beside the struct, so a new field must be
  // listed there.
  return json::write_text(probe, json::Style::Compact);
}

}  // namespace velmora::pdf_pages
