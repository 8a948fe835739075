/*
 * Connects the PDF page functions to named commands. A handler reads its arguments through shared
 * typed constants, calls one function of the module and turns the outcome into an answer or an
 * error text. Registration then lists the same constants and states for each command, so a handler
 * and its entry must be changed together.
 */
#include "pdf_pages/page_commands.h"

#include "pdf_pages/pdf_export.h"
#include "pdf_pages/pdf_files.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/pdfium_binding.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/snapshot.h"

namespace velmora::pdf_pages {

namespace {

using commands::Answer;
using commands::CommandArgs;
using commands::CommandContext;
using commands::CommandResult;

// Takes the result by value so that the byte buffer can be moved into the answer instead of
// copied. An error text becomes the command's error.
CommandResult bytes_answer(std::expected<std::vector<std::uint8_t>, std::string> bytes) {
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return Answer::bytes(std::move(*bytes));
}

// Each constant is used twice, as the key a handler reads with and as the argument its
// registration declares, so a name is spelled in one place. Renaming one changes what callers must
// send. The target language is the one optional argument.
constexpr commands::StringArg kJobId{"jobId"};
constexpr commands::StringArg kKind{"kind"};
constexpr commands::OptStringArg kTargetLang{"targetLang"};
constexpr commands::U32Arg kPageIndex{"pageIndex"};
constexpr commands::U32Arg kPageNumber{"pageNumber"};
constexpr commands::U32Arg kTargetWidth{"targetWidth"};
constexpr commands::StringArg kTargetPath{"targetPath"};

CommandResult read_bytes(const CommandContext& ctx, const CommandArgs& args) {
  return bytes_answer(read_velmora_pdf_bytes(ctx.app(), args[kJobId], args[kKind]));
}

CommandResult assets(const CommandContext& ctx, const CommandArgs& args) {
  return commands::answer_with(get_velmora_pdf_assets(ctx.app(), args[kJobId]));
}

CommandResult snapshot(const CommandContext& ctx, const CommandArgs& args) {
  auto result = get_velmora_pdf_snapshot(ctx.app(), ctx.state(kCancelState), args[kJobId], args[kTargetLang]);
  if (!result) return std::unexpected(std::move(result).error());
  // The snapshot has its own serializer, so the finished JSON text is passed on as it is.
  return Answer::raw_json(serialize_pdf_job_snapshot(*result));
}

CommandResult page_status(const CommandContext& ctx, const CommandArgs& args) {
  // Builds the whole snapshot and answers with its pages alone, so it costs as much as the
  // snapshot command and reports the same page state.
  auto result = get_velmora_pdf_snapshot(ctx.app(), ctx.state(kCancelState), args[kJobId], args[kTargetLang]);
  if (!result) return std::unexpected(std::move(result).error());
  return pdf_page_state_response(result->pages);
}

CommandResult render_page(const CommandContext& ctx, const CommandArgs& args) {
  // Both render commands pass the same cache state. This one addresses a page by `pageIndex`, the
  // translated one by `pageNumber`; the two are separate arguments and not interchangeable.
  return bytes_answer(render_velmora_pdf_page_as_png(ctx.app(), &ctx.state(kPngCacheState), args[kJobId], args[kKind],
                                                     args[kPageIndex], args[kTargetWidth]));
}

CommandResult render_translated_page(const CommandContext& ctx, const CommandArgs& args) {
  return bytes_answer(render_velmora_pdf_translated_page_as_png(
      ctx.app(), &ctx.state(kPngCacheState), args[kJobId], args[kPageNumber], args[kTargetLang], args[kTargetWidth]));
}

CommandResult repair(const CommandContext& ctx, const CommandArgs& args) {
  // The repair needs only the session id out of the cancel state, not the state itself.
  return commands::answer_with(repair_velmora_pdf_job(ctx.app(), args[kJobId], ctx.state(kCancelState).session_id()));
}

CommandResult export_pdf(const CommandContext& ctx, const CommandArgs& args) {
  auto result = export_velmora_translated_pdf(ctx.app(), args[kJobId], args[kTargetLang], args[kTargetPath]);
  if (!result) return std::unexpected(std::move(result).error());
  std::string out;
  // The serializer fills `out`, and the text is then moved into the answer without another pass.
  jobs::serialize_export_job_file_result(out, *result);
  return Answer::raw_json(std::move(out));
}

// There is no error branch: whatever the probe finds is part of its answer.
CommandResult probe_pdfium(const CommandContext& ctx, const CommandArgs&) {
  return Answer::json(probe_pdf_runtime(ctx.app()));
}

CommandResult count_pages(const CommandContext& ctx, const CommandArgs& args) {
  return commands::answer_with(count_velmora_pdf_pages(ctx.app(), args[kJobId], args[kKind]));
}

}  // namespace

void register_pdf_page_commands(commands::CommandRegistry& registry, PackInterpreterLocator locator) {
  using commands::returns;
  using commands::RunMode;
  // Set before the first command is added, so the locator is in place by the time a handler can
  // run.
  set_pack_interpreter_locator(std::move(locator));
  // These descriptors give the shared states the names used in the entries. A handler that calls
  // ctx.state on one of them has it listed under `.states`, and a new use needs the same.
  const auto cancel = kCancelState.as("cancelState");
  const auto png_cache = kPngCacheState.as("pngCache");
  const auto bytes = commands::returns_text("bytes");
  registry.add({.name = "read_velmora_pdf_bytes",
                .mode = RunMode::Serial,
                .takes_app = true,
                .args = {kJobId, kKind},
                .result = bytes,
                .handler = read_bytes});
  registry.add({.name = "get_velmora_pdf_assets",
                .mode = RunMode::Serial,
                .takes_app = true,
                .args = {kJobId},
                .result = returns<PdfAssets>(),
                .handler = assets});
  // The handler sends text made by the page state's own writer, while this entry declares the
  // type. A key added to or dropped from that writer must therefore also agree with the declared
  // type.
  registry.add({.name = "get_velmora_pdf_page_status",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kTargetLang},
                .result = returns<PdfPageTranslationState>(),
                .handler = page_status});
  // The snapshot has a writer of its own (no field table): the front end types it by hand.
  registry.add({.name = "get_velmora_pdf_snapshot",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId, kTargetLang},
                .result = commands::returns_text("PdfJobSnapshot"),
                .handler = snapshot});
  registry.add({.name = "render_velmora_pdf_page_as_png",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {png_cache},
                .args = {kJobId, kKind, kPageIndex, kTargetWidth},
                .result = bytes,
                .handler = render_page});
  registry.add({.name = "render_velmora_pdf_translated_page_as_png",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {png_cache},
                .args = {kJobId, kPageNumber, kTargetLang, kTargetWidth},
                .result = bytes,
                .handler = render_translated_page});
  registry.add({.name = "repair_velmora_pdf_job",
                .mode = RunMode::Serial,
                .takes_app = true,
                .states = {cancel},
                .args = {kJobId},
                .result = returns<PdfRepairResult>(),
                .handler = repair});
  // Here too the declared type and the hand-called serializer in the handler must describe the
  // same fields.
  registry.add({.name = "export_velmora_translated_pdf",
                .mode = RunMode::Serial,
                .takes_app = true,
                .args = {kJobId, kTargetLang, kTargetPath},
                .result = returns<jobs::ExportJobFileResult>(),
                .handler = export_pdf});
  // Takes no arguments and is the one command here that runs as a task instead of serially.
  registry.add({.name = "probe_pdf_runtime",
                .mode = RunMode::Task,
                .takes_app = true,
                .result = returns<PdfRuntimeProbe>(),
                .handler = probe_pdfium});
  registry.add({.name = "count_velmora_pdf_pages",
                .mode = RunMode::Serial,
                .takes_app = true,
                .args = {kJobId, kKind},
                .result = returns<std::uint32_t>(),
                .handler = count_pages});
}

}  // namespace velmora::pdf_pages
