/*
 * Builds timeline events for a PDF job and appends each as one line of compact JSON to a file in
 * the job's diagnostics directory. An event starts with its time, job, phase and name, passes by
 * value through helpers that fill optional fields, and is then serialized and appended. A failure
 * to create the directory, open the file or write ends the append silently, so callers learn
 * nothing of it.
 */
#include "velmora_jobs/formats/pdf/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/json/writer.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf {

PdfTimelineEvent new_pdf_timeline_event(std::string_view job_id, std::string_view phase, std::string_view event) {
  PdfTimelineEvent e;
  e.timestamp_ms = jobs::now_millis_string();
  e.job_id = std::string(job_id);
  e.phase = std::string(phase);
  e.event = std::string(event);
  return e;
}

PdfTimelineEvent with_timeline_run_id(PdfTimelineEvent event, std::string_view run_id) {
  event.run_id = std::string(run_id);
  return event;
}

PdfTimelineEvent with_timeline_target_lang(PdfTimelineEvent event, std::string_view target_lang) {
  event.target_lang = std::string(target_lang);
  return event;
}

PdfTimelineEvent with_timeline_details(PdfTimelineEvent event, json::Value details) {
  event.details = std::move(details);
  return event;
}

std::string serialize_pdf_timeline_event(const PdfTimelineEvent& event) {
  std::string out;
  json::Writer w(out, json::Style::Compact);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(event.schema_version);
  w.key("timestampMs");
  w.string(event.timestamp_ms);
  w.key("jobId");
  w.string(event.job_id);
  // An unset optional field is left out, not written as null; the test is for presence, so a page
  // number or duration of 0 still appears.
  if (event.run_id) {
    w.key("runId");
    w.string(*event.run_id);
  }
  w.key("phase");
  w.string(event.phase);
  w.key("event");
  w.string(event.event);
  if (event.target_lang) {
    w.key("targetLang");
    w.string(*event.target_lang);
  }
  if (event.page_number) {
    w.key("pageNumber");
    w.u64(*event.page_number);
  }
  if (event.duration_ms) {
    w.key("durationMs");
    w.u64(*event.duration_ms);
  }
  if (!event.details.is_null()) {
    w.key("details");
    w.value(event.details);
  }
  w.end_object();
  return out;
}

void append_pdf_timeline_event(const std::filesystem::path& job_dir, PdfTimelineEvent event) {
  const std::filesystem::path dir = job_dir / std::string(kDiagnosticsDirName);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::string line = serialize_pdf_timeline_event(event);
  line += '\n';
  const std::filesystem::path file = dir / std::string(kTimelineFileName);
  // O_APPEND puts each write at the file's current end, so earlier events are never overwritten.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write of the whole line; a short write (disk full) may leave a partial last line,
  // which readers of the file skip.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // Stopping on 0 as well as on errors keeps the loop from spinning without progress.
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace velmora::pdf
