/*
 * Converts cleanup tasks to and from JSON by handing them to the shared record code, which takes
 * the keys from the RecordTraits in the header. Parse failures come back as messages.
 */
#include "velmora_jobs/records/cleanup_task.h"

#include "velmora_jobs/records/record_io.h"

namespace velmora::jobs {

std::expected<DeleteCleanupTask, std::string> deserialize_cleanup_task(json::TextReader& reader) {
  return detail::read_at<DeleteCleanupTask>(reader);
}

std::expected<DeleteCleanupTask, std::string> deserialize_cleanup_task(std::string_view text) {
  return detail::read_whole<DeleteCleanupTask>(text);
}

std::expected<std::vector<DeleteCleanupTask>, std::string> deserialize_cleanup_tasks(std::string_view text) {
  return detail::read_whole<std::vector<DeleteCleanupTask>>(text);
}

// The layout is that of the caller's writer, unlike the string versions, which choose pretty
// themselves.
void serialize_cleanup_task(json::Writer& writer, const DeleteCleanupTask& task) { json::write(writer, task); }

void serialize_cleanup_task(std::string& out, const DeleteCleanupTask& task) {
  json::append_text(out, task, json::Style::Pretty);
}

// Appends to `out` without clearing it; an empty span still gives a valid empty array.
void serialize_cleanup_tasks(std::string& out, std::span<const DeleteCleanupTask> tasks) {
  json::Writer writer(out, json::Style::Pretty);
  writer.begin_array();
  for (const DeleteCleanupTask& t : tasks) json::write(writer, t);
  writer.end_array();
}

}  // namespace velmora::jobs
