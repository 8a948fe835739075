/*
 * Binds the names of the job store's commands to handlers that each make one store call and turn
 * its outcome into a JSON answer or an error. Most handlers pass a lambda to answer_in_jobs_dir,
 * which resolves the jobs folder, runs the lambda and converts its result; listing and loading
 * hand the app to the store instead, and deletion writes its own JSON. The handlers keep nothing
 * between calls: store tables and PDF hooks are fetched from the context each time. An argument
 * constant serves both in a registration's args and as the index into CommandArgs, so the two
 * places have to agree.
 */
#include "velmora_jobs/commands.h"

#include <span>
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
#include "velmora_jobs/store/store_environment.h"
#include "velmora_jobs/store/translation_file_commands.h"

namespace velmora::jobs {

namespace {

using commands::Answer;
using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// The pointer is the address of the context's own state object, so it is not null and the receiver
// must not free it.
const PdfJobHooks* pdf_hooks(const CommandContext& ctx) { return &ctx.state(kPdfJobHooksState); }

// The store reads the clock and writes its files through the environment the command runs in,
// with the app's tables.
StoreEnvironment store_of(const CommandContext& ctx) {
  // Built afresh for each call, so a handler never carries one context's clock or files over into
  // another.
  return store_environment(ctx.environment(), ctx.state(kStoreTablesState));
}

using commands::RunMode;

// The text in braces is the key callers send, so changing it changes the command's interface; the
// constant's type decides what args[...] yields.
constexpr commands::StringArg kName{"name"};
constexpr commands::StringArg kSourceFileId{"sourceFileId"};
constexpr commands::StringArg kReason{"reason"};
constexpr commands::RecordListArg<Segment> kSegments{"segments"};
// Shares the key "segments" with kSegments but reads another record type. A command has to
// register the same constant its handler indexes with, since the key alone does not tell them
// apart.
constexpr commands::RecordListArg<TranslationSegment> kTranslationSegments{"segments"};
// Optional lists are passed to the store as read, so the store function, not the handler, decides
// what a missing list means.
constexpr commands::OptStringsArg kChangedSegmentIds{"changedSegmentIds"};
constexpr commands::OptStringsArg kScopeBlockIds{"scopeBlockIds"};

// Answers through the listing kept in the store tables rather than answer_with: the shared list is
// moved into list_answer together with a function that can render it as JSON.
CommandResult list_jobs(const CommandContext& ctx, const CommandArgs&) {
  const StoreEnvironment store = store_of(ctx);
  auto listed = list_velmora_jobs_shared(ctx.app(), pdf_hooks(ctx), store);
  if (!listed) return std::unexpected(std::move(listed).error());
  // The lambda borrows the local store by reference, so list_answer has to finish with it before
  // this handler returns.
  return Answer::shared_json(store.tables.listing().list_answer(
      std::move(*listed), [&](std::span<const VelmoraJobSummary> list) { return job_list_json(store.tables, list); }));
}

// Resolves no jobs folder here, because load_velmora_job takes the app itself; its error or bundle
// goes straight through answer_with.
CommandResult load_job(const CommandContext& ctx, const CommandArgs& args) {
  return commands::answer_with(load_velmora_job(ctx.app(), pdf_hooks(ctx), args[kJobIdArg], store_of(ctx)));
}

// If the jobs folder cannot be resolved, the lambda does not run and nothing is renamed. The reply
// is declared as the list of job summaries, not just the renamed job.
CommandResult rename(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return rename_job(jobs_dir, args[kJobIdArg], args[kName], store_of(ctx));
  });
}

// Follows the same steps as answer_in_jobs_dir but by hand, because the result's serializer also
// needs the store tables, which answer_with is not given.
CommandResult delete_job_command(const CommandContext& ctx, const CommandArgs& args) {
  auto jobs_dir = resolve_jobs_dir(ctx.app());
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  // The hooks go along with the job id, which is why this command registers the cancel state while
  // rename does not.
  auto deleted = delete_velmora_job(*jobs_dir, pdf_hooks(ctx), args[kJobIdArg], store_of(ctx));
  if (!deleted) return std::unexpected(std::move(deleted).error());
  // The text is filled only after the deletion succeeded, then moved into the answer as finished
  // JSON.
  std::string text;
  serialize_delete_job_result(text, ctx.state(kStoreTablesState), *deleted);
  return Answer::raw_json(std::move(text));
}

// The lambda captures ctx and args by reference; that holds because answer_in_jobs_dir calls it
// before returning and does not keep it.
CommandResult save_segments_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return save_segments(jobs_dir, args[kJobIdArg], args[kSegments], store_of(ctx));
  });
}

CommandResult ensure_translation_file_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return ensure_translation_file(jobs_dir, args[kJobIdArg], args[kSourceFileId], args[kTargetLangArg], store_of(ctx));
  });
}

CommandResult load_translation_file_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return load_translation_file(jobs_dir, args[kJobIdArg], args[kTranslationFileIdArg], store_of(ctx));
  });
}

// Sends the segments and the optional list of changed ids side by side; no comparison of the two
// takes place here.
CommandResult save_translation_segments_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return save_translation_segments(jobs_dir, args[kJobIdArg], args[kTranslationFileIdArg], args[kTranslationSegments],
                                     args[kChangedSegmentIds], store_of(ctx));
  });
}

// Takes the general "fileId" key, not "translationFileId", and its reply is declared as the whole
// job bundle.
CommandResult create_revision_command(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const std::filesystem::path& jobs_dir) {
    return create_translation_revision(jobs_dir, args[kJobIdArg], args[kFileIdArg], args[kReason], args[kScopeBlockIds],
                                       store_of(ctx));
  });
}

}  // namespace

// Each entry must match its handler: args lists the constants it reads, states what it fetches
// from the context, and result the type it answers with.
void register_job_store_commands(commands::CommandRegistry& registry) {
  // These two keys are shared by the entries below; as() gives the state the name it is registered
  // under, here "cancelState" for the PDF hooks.
  const auto cancel = kPdfJobHooksState.as("cancelState");
  const auto tables = kStoreTablesState.as("storeTables");
  registry.add({.name = "list_velmora_jobs",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {cancel, tables},
                .result = commands::returns<std::vector<VelmoraJobSummary>>(),
                .handler = list_jobs});
  registry.add({.name = "load_velmora_job",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {cancel, tables},
                .args = {kJobIdArg},
                .result = commands::returns<VelmoraJobBundle>(),
                .handler = load_job});
  registry.add({.name = "rename_velmora_job",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kName},
                .result = commands::returns<std::vector<VelmoraJobSummary>>(),
                .handler = rename});
  // The one entry here in Task mode; the others are Serial.
  registry.add({.name = "delete_velmora_job",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {cancel, tables},
                .args = {kJobIdArg},
                .result = commands::returns<DeleteJobResult>(),
                .handler = delete_job_command});
  registry.add({.name = "save_velmora_segments",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kSegments},
                .result = commands::returns<VelmoraJobBundle>(),
                .handler = save_segments_command});
  registry.add({.name = "ensure_velmora_translation_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kSourceFileId, kTargetLangArg},
                .result = commands::returns<TranslationFileBundle>(),
                .handler = ensure_translation_file_command});
  registry.add({.name = "load_velmora_translation_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kTranslationFileIdArg},
                .result = commands::returns<TranslationFileBundle>(),
                .handler = load_translation_file_command});
  // The optional changedSegmentIds is listed like the required arguments; its OptStringsArg type
  // is what marks it as optional.
  registry.add({.name = "save_velmora_translation_segments",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kTranslationFileIdArg, kTranslationSegments, kChangedSegmentIds},
                .result = commands::returns<TranslationFileBundle>(),
                .handler = save_translation_segments_command});
  registry.add({.name = "create_velmora_translation_revision",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {tables},
                .args = {kJobIdArg, kFileIdArg, kReason, kScopeBlockIds},
                .result = commands::returns<VelmoraJobBundle>(),
                .handler = create_revision_command});
}

}  // namespace velmora::jobs
