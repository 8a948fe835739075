/*
 * Builds timeline events, turns them into JSON lines and writes them under a job's diagnostics
 * folder. An event starts with its required texts, passes by value through the with_ helpers that
 * set optional fields, and is serialized by its RecordTraits. All file output goes through
 * write_diagnostics_file(), which returns silently on failure, so callers cannot tell whether
 * anything was written.
 */
#include "pdf_pages/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/json/writer.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_pages {

PdfTimelineEvent new_pdf_timeline_event(std::string_view job_id, std::string_view phase, std::string_view event,
                                        const platform::Environment& env) {
  PdfTimelineEvent e;
  e.timestamp_ms = env.unix_ms_text();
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
  return json::write_text(event, json::Style::Compact);
}

void write_diagnostics_file(const std::filesystem::path& job_dir, std::string_view name, std::string_view bytes,
                            bool append) {
  // A NUL would end the path early at c_str(), opening a different file from the one named.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return;
  const std::filesystem::path dir = job_dir / std::string(kDiagnosticsDirName);
  if (jobs::create_job_subfolders(job_dir, dir)) return;
  const std::filesystem::path file = dir / std::string(name);
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link. Empty `bytes` still
  // create the file, or empty it when replacing.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(file.c_str(), flags, 0644);
  if (fd < 0) return;
  // One buffer; a short write (disk full) may leave a partial last line, which readers of the
  // timeline skip.
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void append_pdf_timeline_event(const std::filesystem::path& job_dir, PdfTimelineEvent event) {
  std::string line = serialize_pdf_timeline_event(event);
  // The line feed joins the buffer first, so that a single write can carry the line together with
  // its end.
  line += '\n';
  write_diagnostics_file(job_dir, kTimelineFileName, line, true);
}

}  // namespace velmora::pdf_pages
