#include "velmora_jobs/store/result_forms.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/json/writer.h"

namespace velmora::jobs {

namespace {

// Each summary's compact text as last answered: a large library's list runs to tens of
// megabytes, of which one command changes one summary at most.
struct AnsweredSummaries {
  std::mutex mutex;
  std::unordered_map<std::string, std::pair<VelmoraJobSummary, std::string>> by_id;  // GUARDED_BY(mutex)
};

AnsweredSummaries& answered_summaries() {
  static AnsweredSummaries* texts = new AnsweredSummaries;
  return *texts;
}

}  // namespace

void append_job_list_json(std::string& out, std::span<const VelmoraJobSummary> summaries) {
  AnsweredSummaries& texts = answered_summaries();
  std::lock_guard lock(texts.mutex);
  decltype(texts.by_id) kept;
  kept.reserve(summaries.size());
  out += '[';
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const VelmoraJobSummary& summary = summaries[i];
    if (i > 0) out += ',';
    auto it = texts.by_id.find(summary.id);
    if (it != texts.by_id.end() && it->second.first == summary) {
      out += it->second.second;
      kept.insert_or_assign(summary.id, std::move(it->second));
      texts.by_id.erase(it);
      continue;
    }
    std::string text;
    serialize_job_summary(text, summary, json::Style::Compact);
    out += text;
    kept.insert_or_assign(summary.id, std::pair(summary, std::move(text)));
  }
  out += ']';
  texts.by_id = std::move(kept);
}

void serialize_delete_job_result(std::string& out, const DeleteJobResult& result) {
  out += "{\"jobs\":";
  append_job_list_json(out, result.jobs);
  out += ",\"cleanupStatus\":";
  json::append_escaped(out, result.cleanup_status);
  out += ",\"warning\":";
  if (result.warning) json::append_escaped(out, *result.warning);
  else out += "null";
  out += '}';
}

void serialize_export_job_file_result(std::string& out, const ExportJobFileResult& result) {
  json::Writer writer(out, json::Style::Compact);
  json::Codec<ExportJobFileResult>::write(writer, result);
}

}  // namespace velmora::jobs
