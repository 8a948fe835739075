#include "velmora_jobs/document_commands.h"

#include <string>

#include "platform/try.h"
#include "velmora_jobs/commands.h"
#include "velmora_jobs/export/text_export.h"
#include "velmora_jobs/import/blank_document.h"
#include "velmora_jobs/import/document_import.h"
#include "velmora_jobs/import/file_deletion.h"
#include "velmora_jobs/import/file_languages.h"
#include "velmora_jobs/import/project_import.h"
#include "velmora_jobs/import/txt_editing.h"
#include "velmora_jobs/import/welcome_document.h"
#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/store/result_forms.h"

namespace velmora::jobs {

namespace {

using app::Answer;
using app::CommandArgs;
using app::CommandContext;
using app::CommandResult;

using std::filesystem::path;

CommandResult import_document(const CommandContext& ctx, const CommandArgs& args) {
  VELMORA_TRY_ASSIGN(path source, path_from_argument(args.string("path")));
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return import_document_from_path(ctx.app, jobs_dir, source, ctx.states.pdf_job_hooks.get());
  });
}

CommandResult import_project(const CommandContext& ctx, const CommandArgs& args) {
  VELMORA_TRY_ASSIGN(path folder, path_from_argument(args.string("path")));
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) { return import_project_from_directory(jobs_dir, folder); });
}

CommandResult blank_document(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return create_blank_txt_document(jobs_dir, args.string("filename"));
  });
}

CommandResult welcome_document(const CommandContext& ctx, const CommandArgs&) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) { return create_welcome_document(jobs_dir); });
}

CommandResult update_txt_source(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return update_txt_source_in_job(jobs_dir, args.string("jobId"), args.string("fileId"), args.string("contents"));
  });
}

CommandResult update_languages(const CommandContext& ctx, const CommandArgs& args) {
  std::optional<std::string> source = args.opt_string("sourceLang");
  std::optional<std::string_view> source_view;
  if (source) source_view = *source;
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return set_job_file_languages(jobs_dir, args.string("jobId"), args.string("fileId"), source_view,
                                  args.string("targetLang"));
  });
}

CommandResult delete_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return delete_job_source_file(jobs_dir, args.string("jobId"), args.string("fileId"));
  });
}

CommandResult export_job_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return export_job_file_to_path(jobs_dir, args.string("jobId"), args.string("fileId"), args.string("kind"),
                                   args.string("targetPath"));
  });
}

CommandResult export_translation_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return export_translation_file_to_path(jobs_dir, args.string("jobId"), args.string("translationFileId"),
                                           args.string("kind"), args.string("targetPath"));
  });
}

}  // namespace

void register_document_commands(app::CommandRegistry& registry) {
  registry.add({"import_velmora_document_from_path", import_document, {}});
  registry.add({"import_velmora_project_from_directory", import_project, {}});
  registry.add({"create_blank_txt_document", blank_document, {}});
  registry.add({"create_welcome_document", welcome_document, {}});
  registry.add({"update_txt_source_file", update_txt_source, {}});
  registry.add({"update_velmora_job_file_languages", update_languages, {}});
  registry.add({"delete_velmora_job_file", delete_file, {}});
  registry.add({"export_velmora_job_file", export_job_file, {}});
  registry.add({"export_velmora_translation_file", export_translation_file, {}});
}

}  // namespace velmora::jobs
