#include "velmora_jobs/store/result_forms.h"

#include "platform/json/writer.h"
#include "velmora_jobs/store/summary_texts.h"

namespace velmora::jobs {

void append_job_list_json(std::string& out, std::span<const VelmoraJobSummary> summaries) {
  static SummaryTexts* texts = new SummaryTexts([](std::string& text, const VelmoraJobSummary& summary) {
    serialize_job_summary(text, summary, json::Style::Compact);
  });
  // A large library's list runs to tens of megabytes: grown once, not doubling from empty.
  out.reserve(out.size() + texts->last_pass_bytes() + summaries.size() + 2);
  out += '[';
  texts->pass([&](const SummaryTextWriter& append) {
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      if (i > 0) out += ',';
      append(out, summaries[i]);
    }
  });
  out += ']';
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
