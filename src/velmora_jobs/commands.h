// commands.h: the job store's commands (listing, loading, renaming and deleting jobs, saving
// segments, translation files and revisions), registered with the command registry. Each
// handler reads its checked arguments, runs the store's work and answers its compact JSON.
#pragma once

#include <utility>

#include "commands/command.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::jobs {

// The argument keys the job store's and the documents' commands share.
inline constexpr commands::StringArg kJobIdArg{"jobId"};
inline constexpr commands::StringArg kFileIdArg{"fileId"};
inline constexpr commands::StringArg kTargetLangArg{"targetLang"};
inline constexpr commands::StringArg kTranslationFileIdArg{"translationFileId"};

// The answer of `body(jobs folder)`: the store and import functions take the jobs folder, which
// the handler resolves (and creates) first; its failure is the answer then.
template <class Body>
commands::CommandResult answer_in_jobs_dir(const commands::CommandContext& ctx, Body&& body) {
  auto jobs_dir = resolve_jobs_dir(ctx.app());
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  return commands::answer_with(std::forward<Body>(body)(*jobs_dir));
}

// list_velmora_jobs, load_velmora_job, rename_velmora_job, delete_velmora_job,
// save_velmora_segments, ensure_velmora_translation_file, load_velmora_translation_file,
// save_velmora_translation_segments, create_velmora_translation_revision.
void register_job_store_commands(commands::CommandRegistry& registry);

}  // namespace velmora::jobs
