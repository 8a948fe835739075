#include "pdf_pages/page_commands.h"

#include "pdf_pages/pdf_export.h"
#include "pdf_pages/pdf_files.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/runtime.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/snapshot.h"

namespace velmora::pdf_pages {

namespace {

using app::Answer;
using app::CommandArgs;
using app::CommandContext;
using app::CommandResult;

CommandResult bytes_answer(std::expected<std::vector<std::uint8_t>, std::string> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return Answer::bytes(std::move(*bytes));
}

CommandResult read_bytes(const CommandContext& ctx, const CommandArgs& args) {
  return bytes_answer(read_velmora_pdf_bytes(ctx.app, args.string("jobId"), args.string("kind")));
}

CommandResult assets(const CommandContext& ctx, const CommandArgs& args) {
  return app::answer_with(get_velmora_pdf_assets(ctx.app, args.string("jobId")));
}

CommandResult snapshot(const CommandContext& ctx, const CommandArgs& args) {
  auto result = get_velmora_pdf_snapshot(ctx.app, *ctx.states.pdf_cancel_state, args.string("jobId"),
                                         args.opt_string("targetLang"));
  if (!result) return std::unexpected(std::move(result).error());
  return Answer::raw_json(serialize_pdf_job_snapshot(*result));
}

CommandResult page_status(const CommandContext& ctx, const CommandArgs& args) {
  auto result = get_velmora_pdf_snapshot(ctx.app, *ctx.states.pdf_cancel_state, args.string("jobId"),
                                         args.opt_string("targetLang"));
  if (!result) return std::unexpected(std::move(result).error());
  return pdf_page_state_response(result->pages);
}

CommandResult render_page(const CommandContext& ctx, const CommandArgs& args) {
  return bytes_answer(render_velmora_pdf_page_as_png(ctx.app, ctx.states.png_cache.get(), args.string("jobId"),
                                                     args.string("kind"), args.u32("pageIndex"),
                                                     args.u32("targetWidth")));
}

CommandResult render_translated_page(const CommandContext& ctx, const CommandArgs& args) {
  return bytes_answer(render_velmora_pdf_translated_page_as_png(ctx.app, ctx.states.png_cache.get(),
                                                                args.string("jobId"), args.u32("pageNumber"),
                                                                args.opt_string("targetLang"),
                                                                args.u32("targetWidth")));
}

CommandResult repair(const CommandContext& ctx, const CommandArgs& args) {
  return app::answer_with(
      repair_velmora_pdf_job(ctx.app, args.string("jobId"), ctx.states.pdf_cancel_state->session_id()));
}

CommandResult export_pdf(const CommandContext& ctx, const CommandArgs& args) {
  auto result = jobs::export_velmora_translated_pdf(ctx.app, args.string("jobId"), args.opt_string("targetLang"),
                                                    args.string("targetPath"));
  if (!result) return std::unexpected(std::move(result).error());
  std::string out;
  jobs::serialize_export_job_file_result(out, *result);
  return Answer::raw_json(std::move(out));
}

CommandResult probe_runtime(const CommandContext& ctx, const CommandArgs&) {
  return Answer::json(probe_pdf_runtime(ctx.app));
}

CommandResult count_pages(const CommandContext& ctx, const CommandArgs& args) {
  return app::answer_with(count_velmora_pdf_pages(ctx.app, args.string("jobId"), args.string("kind")));
}

}  // namespace

void register_pdf_page_commands(app::CommandRegistry& registry, PackInterpreterLocator locator) {
  set_pack_interpreter_locator(std::move(locator));
  registry.add({"read_velmora_pdf_bytes", read_bytes, {}});
  registry.add({"get_velmora_pdf_assets", assets, {}});
  registry.add({"get_velmora_pdf_page_status", page_status, {}});
  registry.add({"get_velmora_pdf_snapshot", snapshot, {}});
  registry.add({"render_velmora_pdf_page_as_png", render_page, {}});
  registry.add({"render_velmora_pdf_translated_page_as_png", render_translated_page, {}});
  registry.add({"repair_velmora_pdf_job", repair, {}});
  registry.add({"export_velmora_translated_pdf", export_pdf, {}});
  registry.add({"probe_pdf_runtime", probe_runtime, {}});
  registry.add({"count_velmora_pdf_pages", count_pages, {}});
}

}  // namespace velmora::pdf_pages
