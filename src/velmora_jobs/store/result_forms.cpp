#include "velmora_jobs/store/result_forms.h"

namespace velmora::jobs {

void serialize_delete_job_result(std::string& out, const DeleteJobResult& result) {
  json::Writer writer(out, json::Style::Compact);
  json::Codec<DeleteJobResult>::write(writer, result);
}

void serialize_export_job_file_result(std::string& out, const ExportJobFileResult& result) {
  json::Writer writer(out, json::Style::Compact);
  json::Codec<ExportJobFileResult>::write(writer, result);
}

}  // namespace velmora::jobs
