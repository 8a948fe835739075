// diagnostics.h: the PDF timeline of a job, diagnostics/pdf-timeline.jsonl, one compact JSON
// event per line, appended by imports, runs, preparations and compressions as they happen.
// Best effort: nothing here fails outward. No lock: each line goes out in one write on a handle
// opened for appending, so concurrent lines land whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace velmora::pdf_pages {

inline constexpr std::string_view kDiagnosticsDirName = "diagnostics";
inline constexpr std::string_view kTimelineFileName = "pdf-timeline.jsonl";

struct PdfTimelineEvent {
  std::uint32_t schema_version = 1;
  std::string timestamp_ms;  // unix ms text
  std::string job_id;
  std::optional<std::string> run_id;
  std::string phase;
  std::string event;
  std::optional<std::string> target_lang;
  std::optional<std::uint32_t> page_number;
  std::optional<std::uint64_t> duration_ms;
  json::Value details;  // null: left out of the line
};

// schemaVersion 1, `env`'s clock text, the three texts, nothing else set.
PdfTimelineEvent new_pdf_timeline_event(std::string_view job_id, std::string_view phase, std::string_view event,
                                        const platform::Environment& env);
PdfTimelineEvent with_timeline_run_id(PdfTimelineEvent event, std::string_view run_id);
PdfTimelineEvent with_timeline_target_lang(PdfTimelineEvent event, std::string_view target_lang);
PdfTimelineEvent with_timeline_details(PdfTimelineEvent event, json::Value details);

// The compact line without its line feed: keys in record order, unset ones left out. Objects
// inside `details` come out in ascending key order.
std::string serialize_pdf_timeline_event(const PdfTimelineEvent& event);

// Creates "diagnostics" when missing and appends the line and "\n"; every failure is dropped.
void append_pdf_timeline_event(const std::filesystem::path& job_dir, PdfTimelineEvent event);

// Writes `bytes` to `name` in the job's "diagnostics" folder (created when missing) from one
// buffer, appending or replacing the file; every failure is dropped. A name holding "/" is
// refused: it is never a single file of that folder.
void write_diagnostics_file(const std::filesystem::path& job_dir, std::string_view name, std::string_view bytes,
                            bool append);

}  // namespace velmora::pdf_pages

template <>
struct velmora::json::RecordTraits<velmora::pdf_pages::PdfTimelineEvent> {
  using T = velmora::pdf_pages::PdfTimelineEvent;
  static constexpr std::string_view name = "PdfTimelineEvent";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("timestampMs", &T::timestamp_ms),
      required("jobId", &T::job_id), when_set("runId", &T::run_id), required("phase", &T::phase),
      required("event", &T::event), when_set("targetLang", &T::target_lang), when_set("pageNumber", &T::page_number),
      when_set("durationMs", &T::duration_ms), when_set("details", &T::details));
};
