/*
 * Binds the document commands, from imports and text editing to file deletion and export, to
 * handlers that make one call each into the import or export code. Apart from the document import,
 * which receives ready JSON text, the handlers pass a lambda to answer_in_jobs_dir, which resolves
 * the jobs folder first and converts the lambda's result. Path arguments of the two imports are
 * converted before that, so a bad path ends the command before the folder is touched. The store
 * environment is made anew from the context for each call, and the registration at the end ties
 * names, arguments and result types to the handlers.
 */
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
#include "velmora_jobs/store/store_environment.h"

namespace velmora::jobs {

namespace {

using commands::Answer;
using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

using std::filesystem::path;

using commands::RunMode;

// Used by both imports: one reads it as the path of a document, the other as the path of a project
// folder.
constexpr commands::StringArg kPath{"path"};
constexpr commands::StringArg kFilename{"filename"};
constexpr commands::StringArg kContents{"contents"};
// The one optional argument in this group; the handler has to carry its absence through to the
// store.
constexpr commands::OptStringArg kSourceLang{"sourceLang"};
constexpr commands::StringArg kKind{"kind"};
constexpr commands::StringArg kTargetPath{"targetPath"};

// The store reads the clock and writes its files through the environment the command runs in.
StoreEnvironment store_of(const CommandContext& ctx) {
  // The tables are fetched from the context's state, so each command using this has to list
  // kStoreTablesState in its registration.
  return store_environment(ctx.environment(), ctx.state(kStoreTablesState));
}

// Does not use answer_in_jobs_dir, since import_document_answer yields JSON text that is already
// complete and must go out through raw_json, not be serialized again.
CommandResult import_document(const CommandContext& ctx, const CommandArgs& args) {
  // Declares source, or returns the conversion error from the handler at once; the jobs folder,
  // which resolving would create, is then left alone.
  VELMORA_TRY_ASSIGN(path source, path_from_argument(args[kPath]));
  auto jobs_dir = resolve_jobs_dir(ctx.app());
  if (!jobs_dir) return std::unexpected(std::move(jobs_dir).error());
  // The import gets the app and a pointer to the PDF hooks besides the folder; the hooks stay
  // owned by the context.
  auto answer = import_document_answer(ctx.app(), *jobs_dir, source, &ctx.state(kPdfJobHooksState), store_of(ctx));
  if (!answer) return std::unexpected(std::move(answer).error());
  return Answer::raw_json(std::move(*answer));
}

CommandResult import_project(const CommandContext& ctx, const CommandArgs& args) {
  // Converted outside the lambda so that a failure returns from the handler itself, before any
  // jobs folder is resolved.
  VELMORA_TRY_ASSIGN(path folder, path_from_argument(args[kPath]));
  return answer_in_jobs_dir(
      ctx, [&](const path& jobs_dir) { return import_project_from_directory(jobs_dir, folder, store_of(ctx)); });
}

// The file name is handed on exactly as sent; no check of it is made at this level.
CommandResult blank_document(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(
      ctx, [&](const path& jobs_dir) { return create_blank_txt_document(jobs_dir, args[kFilename], store_of(ctx)); });
}

CommandResult welcome_document(const CommandContext& ctx, const CommandArgs&) {
  return answer_in_jobs_dir(ctx,
                            [&](const path& jobs_dir) { return create_welcome_document(jobs_dir, store_of(ctx)); });
}

// Sends the complete contents argument on to the store call, along with the job and file ids that
// select the source file.
CommandResult update_txt_source(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return update_txt_source_in_job(jobs_dir, args[kJobIdArg], args[kFileIdArg], args[kContents], store_of(ctx));
  });
}

// The target language is required, the source language optional. With sourceLang "de" the store
// call gets a view of "de"; without it, it gets an empty optional.
CommandResult update_languages(const CommandContext& ctx, const CommandArgs& args) {
  // Kept as a named local because source_view points into its characters; it has to live until
  // answer_in_jobs_dir has returned.
  std::optional<std::string> source = args[kSourceLang];
  std::optional<std::string_view> source_view;
  // Set only when a value was sent, so a missing language stays distinguishable from one that was
  // given.
  if (source) source_view = *source;
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return set_job_file_languages(jobs_dir, args[kJobIdArg], args[kFileIdArg], source_view, args[kTargetLangArg],
                                  store_of(ctx));
  });
}

// Removes one source file of a job, not the job. Its result needs no tables to serialize, so
// answer_with can handle it, unlike the result of deleting a whole job.
CommandResult delete_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return delete_job_source_file(jobs_dir, args[kJobIdArg], args[kFileIdArg], store_of(ctx));
  });
}

// kind and targetPath are passed on as sent: unlike the imports, the handler does not convert the
// path itself, so errors about either come from the export call.
CommandResult export_job_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return export_job_file_to_path(jobs_dir, args[kJobIdArg], args[kFileIdArg], args[kKind], args[kTargetPath],
                                   store_of(ctx));
  });
}

// Same shape as export_job_file, but the file is selected by "translationFileId", so callers
// cannot swap the two commands without changing the key.
CommandResult export_translation_file(const CommandContext& ctx, const CommandArgs& args) {
  return answer_in_jobs_dir(ctx, [&](const path& jobs_dir) {
    return export_translation_file_to_path(jobs_dir, args[kJobIdArg], args[kTranslationFileIdArg], args[kKind],
                                           args[kTargetPath], store_of(ctx));
  });
}

}  // namespace

// An entry's args and states must cover what its handler reads, and its result must describe the
// type that handler answers with.
void register_document_commands(commands::CommandRegistry& registry) {
  // One description shared by the six entries that reply with the whole job bundle; deletion and
  // the two exports declare their own result types.
  const auto bundle = commands::returns<VelmoraJobBundle>();
  // The only entry here that runs in Task mode, and the only one listing the PDF hooks, because
  // its handler alone fetches them.
  registry.add({.name = "import_velmora_document_from_path",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {kPdfJobHooksState.as("cancelState"), kStoreTablesState.as("storeTables")},
                .args = {kPath},
                .result = bundle,
                .handler = import_document});
  registry.add({.name = "import_velmora_project_from_directory",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kPath},
                .result = bundle,
                .handler = import_project});
  registry.add({.name = "create_blank_txt_document",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kFilename},
                .result = bundle,
                .handler = blank_document});
  registry.add({.name = "create_welcome_document",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .result = bundle,
                .handler = welcome_document});
  registry.add({.name = "update_txt_source_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kJobIdArg, kFileIdArg, kContents},
                .result = bundle,
                .handler = update_txt_source});
  // The optional kSourceLang is listed too, as the handler reads it whether or not the caller sent
  // it.
  registry.add({.name = "update_velmora_job_file_languages",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kJobIdArg, kFileIdArg, kSourceLang, kTargetLangArg},
                .result = bundle,
                .handler = update_languages});
  // Replies with DeleteJobFileResult rather than the shared bundle.
  registry.add({.name = "delete_velmora_job_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kJobIdArg, kFileIdArg},
                .result = commands::returns<DeleteJobFileResult>(),
                .handler = delete_file});
  registry.add({.name = "export_velmora_job_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kJobIdArg, kFileIdArg, kKind, kTargetPath},
                .result = commands::returns<ExportJobFileResult>(),
                .handler = export_job_file});
  // Declares the same result type as the job file export, so callers can read both replies alike.
  registry.add({.name = "export_velmora_translation_file",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {kStoreTablesState.as("storeTables")},
                .args = {kJobIdArg, kTranslationFileIdArg, kKind, kTargetPath},
                .result = commands::returns<ExportJobFileResult>(),
                .handler = export_translation_file});
}

}  // namespace velmora::jobs
