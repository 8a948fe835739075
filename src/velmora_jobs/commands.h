// commands.h: the job store's commands (listing, loading, renaming and deleting jobs, saving
// segments, translation files and revisions), registered with the command registry. Each
// handler reads its checked arguments, runs the store's work and answers its compact JSON.
#pragma once

#include "commands/command.h"

namespace velmora::jobs {

// list_velmora_jobs, load_velmora_job, rename_velmora_job, delete_velmora_job,
// save_velmora_segments, ensure_velmora_translation_file, load_velmora_translation_file,
// save_velmora_translation_segments, create_velmora_translation_revision.
void register_job_store_commands(app::CommandRegistry& registry);

}  // namespace velmora::jobs
