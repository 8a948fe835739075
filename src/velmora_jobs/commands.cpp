#include "velmora_jobs/commands.h"

#include <string>
#include <vector>

#include "velmora_jobs/records/job_bundle.h"
#include "velmora_jobs/records/job_index.h"
#include "velmora_jobs/store/job_deletion.h"
#include "velmora_jobs/store/job_listing.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/result_forms.h"
#include "velmora_jobs/store/revisions.h"
#include "velmora_jobs/store/segments.h"
#include "velmora_jobs/store/translation_file_commands.h"

namespace velmora::jobs {

namespace {

using app::Answer;
using app::CommandArgs;
using app::CommandContext;
using app::CommandResult;

const PdfJobHooks* pdf_hooks(const CommandContext& ctx) { return ctx.states.pdf_job_hooks.get(); }

CommandResult list_jobs(const CommandContext& ctx, const CommandArgs&) {
  auto listed = list_velmora_jobs_shared(ctx.app, pdf_hooks(ctx));
  if (!listed) return std::unexpected(std::move(listed).error());
  return Answer::raw_json(json::write_text(**listed, json::Style::Compact));
}

CommandResult load_job(const CommandContext& ctx, const CommandArgs& args) {
  return app::answer_with(load_velmora_job(ctx.app, pdf_hooks(ctx), args.string("jobId")));
}

CommandResult rename(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return rename_job(jobs_dir, args.string("jobId"), args.string("name"));
  });
}

CommandResult delete_job_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return delete_velmora_job(jobs_dir, pdf_hooks(ctx), args.string("jobId"));
  });
}

CommandResult save_segments_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return save_segments(jobs_dir, args.string("jobId"), args.record<std::vector<Segment>>("segments"));
  });
}

CommandResult ensure_translation_file_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return ensure_translation_file(jobs_dir, args.string("jobId"), args.string("sourceFileId"),
                                   args.string("targetLang"));
  });
}

CommandResult load_translation_file_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return load_translation_file(jobs_dir, args.string("jobId"), args.string("translationFileId"));
  });
}

CommandResult save_translation_segments_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return save_translation_segments(jobs_dir, args.string("jobId"), args.string("translationFileId"),
                                     args.record<std::vector<TranslationSegment>>("segments"),
                                     args.opt_strings("changedSegmentIds"));
  });
}

CommandResult create_revision_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return create_translation_revision(jobs_dir, args.string("jobId"), args.string("fileId"), args.string("reason"),
                                       args.opt_strings("scopeBlockIds"));
  });
}

}  // namespace

void register_job_store_commands(app::CommandRegistry& registry) {
  registry.add({"list_velmora_jobs", list_jobs, {}});
  registry.add({"load_velmora_job", load_job, {}});
  registry.add({"rename_velmora_job", rename, {}});
  registry.add({"delete_velmora_job", delete_job_command, {}});
  registry.add({"save_velmora_segments", save_segments_command,
                {{"segments", app::decode_as<std::vector<Segment>>()}}});
  registry.add({"ensure_velmora_translation_file", ensure_translation_file_command, {}});
  registry.add({"load_velmora_translation_file", load_translation_file_command, {}});
  registry.add({"save_velmora_translation_segments", save_translation_segments_command,
                {{"segments", app::decode_as<std::vector<TranslationSegment>>()}}});
  registry.add({"create_velmora_translation_revision", create_revision_command, {}});
}

}  // namespace velmora::jobs
