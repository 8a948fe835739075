/*
 * Binds the PDF run commands to their handlers and declares the two progress events in the command
 * registry. Each handler reads its typed arguments, calls into the run or job code and answers
 * with JSON, null or an error. Translate and pre-parse hand the shared cancel slot to the run they
 * start, and pause and cancel reach a live run through that same slot. Pause also reads the stored
 * run record, so its answer joins the live state with what is on disk.
 */
#include "pdf_runs/commands.h"

#include <system_error>

#include "commands/process_log.h"
#include "pdf_runs/pdf_run.h"
#include "pdf_runs/preparse.h"
#include "pdf_runs/run_slot.h"
#include "platform/json/writer.h"
#include "pdf_pages/pdf_job.h"
#include "pdf_pages/progress.h"
#include "platform/try.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/snapshot.h"
#include "velmora_jobs/store/app_store.h"
#include "velmora_jobs//store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_runs {
namespace {

using commands::Answer;
using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// Gives a reference to the one shared slot, so a pause or cancel acts on the same object that a
// translate or pre-parse was started with.
pdf_pages::PdfTranslationCancelState& slot_of(const CommandContext& ctx) { return ctx.state(pdf_pages::kCancelState); }

// Each constant ties an argument name to its type. Handlers look values up with the same constants
// that the registration lists, so a renamed argument changes in one place.
constexpr commands::StringArg kJobId{"jobId"};
constexpr commands::StringArg kPageSelection{"pageSelection"};
constexpr commands::StringArg kTargetLang{"targetLang"};
// Same argument name as kTargetLang, but a missing value is allowed: translate requires the
// language, the whole-document command does not. The two rwkvBaseUrl constants are paired in the
// same way.
constexpr commands::OptStringArg kOptTargetLang{"targetLang"};
constexpr commands::StringArg kRwkvBaseUrl{"rwkvBaseUrl"};
constexpr commands::OptStringArg kOptRwkvBaseUrl{"rwkvBaseUrl"};
constexpr commands::OptStringArg kProviderId{"providerId"};
constexpr commands::OptStringArg kProviderEndpoint{"providerEndpoint"};
constexpr commands::OptStringArg kProviderInternalToken{"providerInternalToken"};
constexpr commands::OptStringArg kProviderBodyPassword{"providerBodyPassword"};
constexpr commands::OptStringArg kSourceLang{"sourceLang"};
constexpr commands::OptU64Arg kTimeoutMs{"timeoutMs"};
constexpr commands::OptBoolArg kForce{"force"};
constexpr commands::OptBoolArg kIgnoreCache{"ignoreCache"};
constexpr commands::OptStringArg kRunId{"runId"};

// Copies the arguments into a request the run can keep using. Missing optional values stay empty
// for the run to resolve; only force gets a default here, false.
PdfTranslationRequest translation_request(const CommandArgs& args) {
  // Designated initializers must follow the order in which the struct declares its fields, so a
  // new field has to be inserted at its declared position.
  return {.job_id = args[kJobId],
          .page_selection = args[kPageSelection],
          .target_lang = args[kTargetLang],
          .rwkv_base_url = args[kRwkvBaseUrl],
          .provider_id = args[kProviderId],
          .provider_endpoint = args[kProviderEndpoint],
          .provider_internal_token = args[kProviderInternalToken],
          .provider_body_password = args[kProviderBodyPassword],
          .source_lang = args[kSourceLang],
          .timeout_ms = args[kTimeoutMs],
          .force = args[kForce].value_or(false)};
}

// Runs the translation to its end inside the handler and answers with the resulting page state.
// Progress before that point travels by events, not through this return value.
CommandResult translate_pages(const CommandContext& ctx, const CommandArgs& args) {
  const PdfTranslationRequest request = translation_request(args);
  // The internal token and the body password are part of the request but are left out of this
  // line; keep them out when adding fields.
  commands::log_line("[pdf-translate] command received: job_id=" + request.job_id +
                     ", target_lang=" + request.target_lang + ", page_selection=" + request.page_selection +
                     ", provider_id=" + request.provider_id.value_or("default") +
                     ", force=" + (request.force ? "true" : "false"));
  // The slot is free again before the answer, so a translate sent right after it is admitted.
  auto result = run_pdf_translation(ctx.app(), slot_of(ctx), request);
  if (!result) {
    // Logged before the return below, which moves the error and its message out of the result.
    commands::log_line("[pdf-translate] command failed: job_id=" + request.job_id +
                       ", target_lang=" + request.target_lang + ", error=" + result.error().message);
    return std::unexpected(std::move(result).error());
  }
  commands::log_line("[pdf-translate] command completed: job_id=" + request.job_id +
                     ", target_lang=" + request.target_lang + ", pages=" + std::to_string(result->pages.size()));
  return pdf_pages::pdf_page_state_response(*result);
}

// Uses the same slot as a translation but needs no endpoint, credentials or force flag. An error
// from the run is returned to the caller as it is, without a log line here.
CommandResult preparse_pages(const CommandContext& ctx, const CommandArgs& args) {
  VELMORA_TRY_ASSIGN(const json::Value outcome,
                     run_pdf_preparse(ctx.app(), slot_of(ctx), args[kJobId], args[kPageSelection], args[kTargetLang],
                                      args[kProviderId], args[kSourceLang]));
  return Answer::raw_json(json::to_string(outcome));
}

// Works in two steps: signal the live run, if there is one, then answer with the stored record as
// it looks after the pause. The optional run id limits the command to one particular run.
CommandResult pause_run(const CommandContext& ctx, const CommandArgs& args) {
  const std::optional<std::string> run_id = args[kRunId];
  // The key and the record lookup below use the language and id of the located job, not the raw
  // arguments, so both refer to the same run.
  VELMORA_TRY_ASSIGN(const auto job, pdf_pages::locate_pdf_job(ctx.app(), args[kJobId], args[kTargetLang]));
  // Signalled before the record is read, so a live run is still told to pause when the read fails
  // or the answer turns out to be null.
  const bool live = request_pdf_run_pause(slot_of(ctx), pdf_pages::pdf_run_key(job.job_id, job.lang), run_id);
  VELMORA_TRY_ASSIGN(auto stored, pdf_pages::load_pdf_run(job.job_dir, job.lang));
  // Null means there is nothing to report: no record is stored, or it belongs to another run. With
  // run id "a" and a stored "b" the answer is null; without a run id the stored record is accepted
  // whatever its id.
  if (!stored || (run_id && *run_id != stored->run_id)) return Answer::null();
  pdf_pages::PdfTranslationRun run = std::move(*stored);
  // A run that already saved its end state keeps it: only "running" becomes "pausing"/"paused".
  pdf_pages::apply_pdf_run_pause(run, live, job.env());
  // A live run writes its own end ("paused") as it stops, which may come between the read
  // above and a write here: the record would be left "pausing" with no run behind it. Only a
  // record no run holds is written.
  if (!live) VELMORA_TRY(pdf_pages::save_pdf_run(job, run));
  // For a live run this is the adjusted copy in memory, so the caller can see a pause state that
  // this command did not write to disk.
  return Answer::raw_json(pdf_pages::serialize_pdf_translation_run_compact(run));
}

// Takes no job id: it cancels whatever run the slot holds at this moment. The answer is null
// either way, so the caller cannot tell whether a run was active.
CommandResult cancel_translated_pdf(const CommandContext& ctx, const CommandArgs&) {
  slot_of(ctx).cancel_active_run();
  return Answer::null();
}

// The whole-document path is gone: translate page by page, then export.
CommandResult generate_translated_pdf(const CommandContext& ctx, const CommandArgs& args) {
  // The checks only choose which error to give: a jobs folder or bundle that cannot be loaded, a
  // document that is not a PDF, the retired path, or a missing source file.
  const std::string& job_id = args[kJobId];
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(ctx.app()));
  VELMORA_TRY_ASSIGN(const auto bundle, jobs::load_job_bundle(jobs_dir, job_id, jobs::app_store(ctx.app())));
  if (bundle.document.format != "pdf") return std::unexpected("当前文档不是 PDF，无法生成翻译后 PDF。");
  VELMORA_TRY_ASSIGN(const auto source, jobs::job_source_pdf_path(jobs_dir, job_id));
  std::error_code ec;
  // The error_code form does not throw. A failed file check counts as "no file" and leads to the
  // re-import message below.
  if (std::filesystem::is_regular_file(source, ec)) {
    return std::unexpected("PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。");
  }
  return std::unexpected("项目缓存里找不到源 PDF，请重新导入。");
}

}  // namespace

void register_pdf_run_commands(commands::CommandRegistry& registry) {
  using commands::returns;
  using commands::RunMode;
  // One handle for the shared slot, listed by every command below under the name cancelState.
  const auto cancel = pdf_pages::kCancelState.as("cancelState");
  registry.add({.name = "preparse_velmora_pdf_pages",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kPageSelection, kTargetLang, kProviderId, kSourceLang},
                .result = returns<json::Value>(),
                .handler = preparse_pages});
  // The argument list mirrors what translation_request reads; keep the two in step when adding a
  // field.
  registry.add({.name = "translate_velmora_pdf_pages",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kPageSelection, kTargetLang, kRwkvBaseUrl, kProviderId, kProviderEndpoint,
                         kProviderInternalToken, kProviderBodyPassword, kSourceLang, kTimeoutMs, kForce},
                .result = returns<pdf_pages::PdfPageTranslationState>(),
                .handler = translate_pages});
  // The result type is optional because pause_run answers null when no stored run matches.
  registry.add({.name = "pause_velmora_pdf_run",
                .mode = RunMode::Sync,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kTargetLang, kRunId},
                .result = returns<std::optional<pdf_pages::PdfTranslationRun>>(),
                .handler = pause_run});
  // Declares neither the app nor arguments, since the handler touches nothing but the slot.
  registry.add({.name = "cancel_velmora_translated_pdf",
                .mode = RunMode::Sync,
                .states = {cancel},
                .result = commands::returns_text("null"),
                .handler = cancel_translated_pdf});
  // The result is declared as "never" because each path through the handler ends in an error.
  registry.add({.name = "generate_velmora_translated_pdf",
                .mode = RunMode::Task,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kOptRwkvBaseUrl, kProviderId, kProviderEndpoint, kProviderInternalToken,
                         kProviderBodyPassword, kSourceLang, kOptTargetLang, kTimeoutMs, kIgnoreCache},
                .result = commands::returns_text("never"),
                .handler = generate_translated_pdf});
  // Both progress payloads have writers of their own (no field table): the front end types them by hand.
  registry.add_event({.name = pdf_pages::kPdfPageProgressEvent,
                      .alias = "pdfPageProgress",
                      .payload = commands::returns_text("PdfPageProgress")});
  registry.add_event({.name = pdf_pages::kPdf2zhProgressEvent,
                      .alias = "pdf2zhProgress",
                      .payload = commands::returns_text("Pdf2zhProgress")});
}

}  // namespace velmora::pdf_runs
