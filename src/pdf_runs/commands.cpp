#include "pdf_runs/commands.h"

#include <system_error>

#include "commands/process_log.h"
#include "pdf_runs/pdf_run.h"
#include "pdf_runs/preparse.h"
#include "pdf_runs/run_slot.h"
#include "platform/json/writer.h"
#include "platform/try.h"
#include "pdf_pages/run_record.h"
#include "pdf_pages/snapshot.h"
#include "velmora_jobs/store/job_loading.h"
#include "velmora_jobs/store/job_paths.h"

namespace velmora::pdf_runs {
namespace {

using app::Answer;
using app::CommandArgs;
using app::CommandContext;
using app::CommandResult;

pdf_pages::PdfTranslationCancelState& slot_of(const CommandContext& ctx) { return *ctx.states.pdf_cancel_state; }

CommandResult translate_pages(const CommandContext& ctx, const CommandArgs& args) {
  PdfTranslationRequest request{args.string("jobId"),
                                args.string("pageSelection"),
                                args.string("targetLang"),
                                args.string("rwkvBaseUrl"),
                                args.opt_string("providerId"),
                                args.opt_string("providerEndpoint"),
                                args.opt_string("providerInternalToken"),
                                args.opt_string("providerBodyPassword"),
                                args.opt_string("sourceLang"),
                                args.opt_u64("timeoutMs"),
                                args.opt_bool("force").value_or(false)};
  app::log_line("[pdf-translate] command received: job_id=" + request.job_id + ", target_lang=" +
                request.target_lang + ", page_selection=" + request.page_selection +
                ", provider_id=" + request.provider_id.value_or("default") +
                ", force=" + (request.force ? "true" : "false"));
  // The slot is free again before the answer, so a translate sent right after it is admitted.
  auto result = run_pdf_translation(ctx.app, slot_of(ctx), request);
  if (!result) {
    app::log_line("[pdf-translate] command failed: job_id=" + request.job_id + ", target_lang=" +
                  request.target_lang + ", error=" + result.error());
    return std::unexpected(result.error());
  }
  app::log_line("[pdf-translate] command completed: job_id=" + request.job_id + ", target_lang=" +
                request.target_lang + ", pages=" + std::to_string(result->pages.size()));
  return pdf_pages::pdf_page_state_response(*result);
}

CommandResult preparse_pages(const CommandContext& ctx, const CommandArgs& args) {
  VELMORA_TRY_ASSIGN(const json::Value outcome,
                     run_pdf_preparse(ctx.app, slot_of(ctx), args.string("jobId"), args.string("pageSelection"),
                                      args.string("targetLang"), args.opt_string("providerId"),
                                      args.opt_string("sourceLang")));
  return Answer::raw_json(json::to_string(outcome));
}

CommandResult pause_run(const CommandContext& ctx, const CommandArgs& args) {
  const std::string& job_id = args.string("jobId");
  const std::string& target_lang = args.string("targetLang");
  const std::optional<std::string> run_id = args.opt_string("runId");
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(ctx.app));
  VELMORA_TRY_ASSIGN(const auto job_dir, jobs::resolve_job_dir(jobs_dir, job_id));
  const bool live = request_pdf_run_pause(slot_of(ctx), pdf_pages::pdf_run_key(job_id, target_lang), run_id);
  VELMORA_TRY_ASSIGN(auto stored, pdf_pages::load_pdf_run(job_dir, target_lang));
  if (!stored || (run_id && *run_id != stored->run_id)) return Answer::null();
  pdf_pages::PdfTranslationRun run = std::move(*stored);
  // A run that already saved its end state keeps it: only "running" becomes "pausing"/"paused".
  pdf_pages::apply_pdf_run_pause(run, live);
  VELMORA_TRY(pdf_pages::save_pdf_run(job_dir, run));
  return Answer::raw_json(pdf_pages::serialize_pdf_translation_run_compact(run));
}

CommandResult cancel_translated_pdf(const CommandContext& ctx, const CommandArgs&) {
  slot_of(ctx).cancel_active_run();
  return Answer::null();
}

// The whole-document path is gone: translate page by page, then export.
CommandResult generate_translated_pdf(const CommandContext& ctx, const CommandArgs& args) {
  const std::string& job_id = args.string("jobId");
  VELMORA_TRY_ASSIGN(const auto jobs_dir, jobs::resolve_jobs_dir(ctx.app));
  VELMORA_TRY_ASSIGN(const auto bundle, jobs::load_job_bundle(jobs_dir, job_id));
  if (bundle.document.format != "pdf") return std::unexpected("当前文档不是 PDF，无法生成翻译后 PDF。");
  VELMORA_TRY_ASSIGN(const auto source, jobs::job_source_pdf_path(jobs_dir, job_id));
  std::error_code ec;
  if (std::filesystem::is_regular_file(source, ec)) {
    return std::unexpected("PDF v2 已移除整本 pdf2zh/shim 生成路径；请使用按页 PDF 翻译完成后导出。");
  }
  return std::unexpected("项目缓存里找不到源 PDF，请重新导入。");
}

}  // namespace

void register_pdf_run_commands(app::CommandRegistry& registry) {
  registry.add({"preparse_velmora_pdf_pages", preparse_pages, {}});
  registry.add({"translate_velmora_pdf_pages", translate_pages, {}});
  registry.add({"pause_velmora_pdf_run", pause_run, {}});
  registry.add({"cancel_velmora_translated_pdf", cancel_translated_pdf, {}});
  registry.add({"generate_velmora_translated_pdf", generate_translated_pdf, {}});
}

}  // namespace velmora::pdf_runs
