// The command table against the IPC surface as the front end knows it: every row, transcribed.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace velmora::app {
namespace {

struct ExpectedRow {
  std::string_view name;
  std::string_view runs;
  std::string_view params;  // "app", then "<State> as <name>", "; "-separated
  std::string_view args;    // "<key>: <kind>", "; "-separated
  std::string_view result;
};

// name, runs, handle and shared states, argument keys in order, result.
constexpr ExpectedRow kExpected[] = {
    {"get_onboarding_decision", "task",
     "app",
     "",
     "OnboardingDecision"},
    {"complete_onboarding_and_open_main", "task",
     "app",
     "request: CompleteOnboardingRequest",
     "OnboardingDecision"},
    {"reopen_onboarding_window", "task",
     "app",
     "",
     "null"},
    {"clear_velmora_local_data", "task",
     "app; ManagedRwkvRuntimeRegistry as rwkvRegistry; InstallRegistry as rwkvInstallRegistry; "
      "Pdf2zhInstallRegistry as pdf2zhInstallRegistry; "
      "PdfTranslationCancelState as pdfTranslationCancelState",
     "",
     "LocalDataResetReport"},
    {"list_velmora_jobs", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "",
     "list of VelmoraJobSummary"},
    {"load_velmora_job", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string",
     "VelmoraJobBundle"},
    {"rename_velmora_job", "sync",
     "app",
     "jobId: string; name: string",
     "list of VelmoraJobSummary"},
    {"delete_velmora_job", "task",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string",
     "DeleteJobResult"},
    {"save_velmora_segments", "sync",
     "app",
     "jobId: string; segments: list of Segment",
     "VelmoraJobBundle"},
    {"ensure_velmora_translation_file", "sync",
     "app",
     "jobId: string; sourceFileId: string; targetLang: string",
     "TranslationFileBundle"},
    {"load_velmora_translation_file", "sync",
     "app",
     "jobId: string; translationFileId: string",
     "TranslationFileBundle"},
    {"save_velmora_translation_segments", "sync",
     "app",
     "jobId: string; translationFileId: string; segments: list of TranslationSegment; changedSegmentIds: optional list of strings",
     "TranslationFileBundle"},
    {"create_velmora_translation_revision", "sync",
     "app",
     "jobId: string; fileId: string; reason: string; scopeBlockIds: optional list of strings",
     "VelmoraJobBundle"},
    {"import_velmora_document_from_path", "task",
     "app",
     "path: string",
     "VelmoraJobBundle"},
    {"import_velmora_project_from_directory", "sync",
     "app",
     "path: string",
     "VelmoraJobBundle"},
    {"pick_velmora_import_path", "task",
     "app",
     "",
     "string or null"},
    {"pick_velmora_import_directory", "task",
     "app",
     "",
     "string or null"},
    {"pick_velmora_export_path", "task",
     "app",
     "defaultFilename: string; format: string",
     "string or null"},
    {"create_blank_txt_document", "sync",
     "app",
     "filename: string",
     "VelmoraJobBundle"},
    {"create_welcome_document", "sync",
     "app",
     "",
     "VelmoraJobBundle"},
    {"update_txt_source_file", "sync",
     "app",
     "jobId: string; fileId: string; contents: string",
     "VelmoraJobBundle"},
    {"update_velmora_job_file_languages", "sync",
     "app",
     "jobId: string; fileId: string; sourceLang: optional string; targetLang: string",
     "VelmoraJobBundle"},
    {"delete_velmora_job_file", "sync",
     "app",
     "jobId: string; fileId: string",
     "DeleteJobFileResult"},
    {"export_velmora_job_file", "sync",
     "app",
     "jobId: string; fileId: string; kind: string; targetPath: string",
     "ExportJobFileResult"},
    {"export_velmora_translation_file", "sync",
     "app",
     "jobId: string; translationFileId: string; kind: string; targetPath: string",
     "ExportJobFileResult"},
    {"start_rwkv_translation_run", "task",
     "app; RwkvTranslationRunRegistry as registry",
     "request: RwkvTranslationRunStartRequest",
     "RwkvTranslationRunSnapshot"},
    {"get_rwkv_translation_run_status", "sync",
     "RwkvTranslationRunRegistry as registry",
     "runId: string",
     "RwkvTranslationRunSnapshot"},
    {"cancel_rwkv_translation_run", "sync",
     "RwkvTranslationRunRegistry as registry",
     "runId: string",
     "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_texts_with_api", "task",
     "",
     "request: RwkvTranslationApiTranslateRequest",
     "RwkvApiResult"},
    {"probe_rwkv_translation_api", "task",
     "",
     "request: RwkvTranslationApiProbeRequest",
     "RwkvApiResult"},
    {"start_rwkv_llama_cpp_chat_run", "task",
     "app; RwkvTranslationRunRegistry as registry",
     "request: RwkvLlamaCppChatRunStartRequest",
     "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_llama_cpp_chat_texts", "task",
     "",
     "request: RwkvLlamaCppChatTranslateRequest",
     "RwkvApiResult"},
    {"probe_rwkv_llama_cpp_chat", "task",
     "",
     "request: RwkvLlamaCppChatProbeRequest",
     "RwkvApiResult"},
    {"start_rwkv_mobile_batch_chat_run", "task",
     "app; RwkvTranslationRunRegistry as registry",
     "request: RwkvMobileBatchChatRunStartRequest",
     "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_mobile_batch_chat_texts", "task",
     "",
     "request: RwkvMobileBatchChatTranslateRequest",
     "RwkvApiResult"},
    {"probe_rwkv_mobile_batch_chat", "task",
     "",
     "request: RwkvMobileBatchChatProbeRequest",
     "RwkvApiResult"},
    {"get_managed_rwkv_install_plan", "sync",
     "app",
     "profileId: optional string",
     "ManagedRwkvInstallPlan"},
    {"install_managed_rwkv_runtime", "task",
     "app; InstallRegistry as installRegistry; ManagedRwkvRuntimeRegistry as runtimeRegistry",
     "options: optional InstallOptions",
     "ManagedRwkvInstallResult"},
    {"get_managed_rwkv_install_progress", "task",
     "InstallRegistry as installRegistry",
     "",
     "ManagedRwkvInstallProgress"},
    {"cancel_managed_rwkv_install", "task",
     "InstallRegistry as installRegistry",
     "",
     "ManagedRwkvInstallCancelResult"},
    {"get_managed_rwkv_runtime_status", "task",
     "app; ManagedRwkvRuntimeRegistry as registry",
     "profileId: optional string",
     "ManagedRwkvRuntimeStatus"},
    {"start_managed_rwkv_runtime", "task",
     "app; ManagedRwkvRuntimeRegistry as registry",
     "profileId: optional string",
     "ManagedRwkvStartResult"},
    {"stop_managed_rwkv_runtime", "task",
     "app; ManagedRwkvRuntimeRegistry as registry",
     "profileId: optional string",
     "string"},
    {"probe_managed_rwkv_runtime", "task",
     "app; ManagedRwkvRuntimeRegistry as registry",
     "profileId: optional string",
     "ManagedRwkvProbeResult"},
    {"get_managed_rwkv_runtime_logs_summary", "sync",
     "app",
     "profileId: optional string",
     "ManagedRwkvLogsSummary"},
    {"get_managed_rwkv_hardware_support", "sync",
     "",
     "",
     "ManagedRwkvHardwareSupport"},
    {"diagnose_managed_rwkv_connectivity", "task",
     "",
     "profileId: optional string",
     "ConnectivityDiagnosticsReport"},
    {"repair_managed_rwkv_connectivity", "task",
     "",
     "profileId: optional string",
     "ConnectivityRepairResult"},
    {"get_pdf2zh_status", "sync",
     "app",
     "",
     "Pdf2zhStatus"},
    {"install_pdf2zh_pack", "task",
     "app; Pdf2zhInstallRegistry as installRegistry",
     "options: optional Pdf2zhInstallOptions",
     "Pdf2zhInstallResult"},
    {"get_pdf2zh_install_progress", "task",
     "Pdf2zhInstallRegistry as installRegistry",
     "",
     "Pdf2zhInstallProgress"},
    {"cancel_pdf2zh_install", "task",
     "Pdf2zhInstallRegistry as installRegistry",
     "",
     "Pdf2zhInstallCancelResult"},
    {"prewarm_pdf2zh_worker", "task",
     "app",
     "",
     "boolean"},
    {"get_pdf2zh_worker_status", "sync",
     "WorkerState as state",
     "",
     "Pdf2zhWorkerStatus"},
    {"get_pdf2zh_prepare_cache_status", "sync",
     "WorkerState as state",
     "",
     "Pdf2zhPrepareCacheStatus"},
    {"preparse_velmora_pdf_pages", "task",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; pageSelection: string; targetLang: string; providerId: optional string; "
      "sourceLang: optional string",
     "any JSON value (the preparse outcome)"},
    {"translate_velmora_pdf_pages", "task",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; pageSelection: string; targetLang: string; rwkvBaseUrl: string; "
      "providerId: optional string; providerEndpoint: optional string; "
      "providerInternalToken: optional string; providerBodyPassword: optional string; "
      "sourceLang: optional string; timeoutMs: optional unsigned 64-bit integer; "
      "force: optional boolean",
     "PdfPageTranslationState"},
    {"pause_velmora_pdf_run", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; targetLang: string; runId: optional string",
     "PdfTranslationRun or null"},
    {"cancel_velmora_translated_pdf", "sync",
     "PdfTranslationCancelState as cancelState",
     "",
     "null"},
    {"generate_velmora_translated_pdf", "task",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; rwkvBaseUrl: optional string; providerId: optional string; "
      "providerEndpoint: optional string; providerInternalToken: optional string; "
      "providerBodyPassword: optional string; sourceLang: optional string; "
      "targetLang: optional string; timeoutMs: optional unsigned 64-bit integer; "
      "ignoreCache: optional boolean",
     "none: always answers an error text"},
    {"count_velmora_pdf_pages", "sync",
     "app",
     "jobId: string; kind: string",
     "unsigned 32-bit integer"},
    {"read_velmora_pdf_bytes", "sync",
     "app",
     "jobId: string; kind: string",
     "bytes of the PDF file"},
    {"get_velmora_pdf_assets", "sync",
     "app",
     "jobId: string",
     "PdfAssets"},
    {"get_velmora_pdf_page_status", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; targetLang: optional string",
     "PdfPageTranslationState"},
    {"get_velmora_pdf_snapshot", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string; targetLang: optional string",
     "PdfJobSnapshot"},
    {"render_velmora_pdf_page_as_png", "sync",
     "app",
     "jobId: string; kind: string; pageIndex: unsigned 32-bit integer; targetWidth: unsigned 32-bit integer",
     "bytes of a PNG image"},
    {"render_velmora_pdf_translated_page_as_png", "sync",
     "app",
     "jobId: string; pageNumber: unsigned 32-bit integer; targetLang: optional string; "
      "targetWidth: unsigned 32-bit integer",
     "bytes of a PNG image"},
    {"repair_velmora_pdf_job", "sync",
     "app; PdfTranslationCancelState as cancelState",
     "jobId: string",
     "PdfRepairResult"},
    {"export_velmora_translated_pdf", "sync",
     "app",
     "jobId: string; targetLang: optional string; targetPath: string",
     "ExportJobFileResult"},
    {"probe_pdf_runtime", "sync",
     "app",
     "",
     "PdfRuntimeProbe"},
};

std::string kind_text(const ArgSpec& arg) {
  switch (arg.kind) {
    case ArgKind::String: return "string";
    case ArgKind::OptString: return "optional string";
    case ArgKind::U32: return "unsigned 32-bit integer";
    case ArgKind::OptU64: return "optional unsigned 64-bit integer";
    case ArgKind::OptBool: return "optional boolean";
    case ArgKind::OptStrings: return "optional list of strings";
    case ArgKind::RecordList: return "list of " + std::string(arg.record);
    case ArgKind::Record: return std::string(arg.record);
    case ArgKind::OptRecord: return "optional " + std::string(arg.record);
  }
  return "?";
}

std::string params_text(const CommandSpec& spec) {
  std::string out = spec.takes_app ? "app" : "";
  for (const StateParam& state : spec.states) {
    if (!out.empty()) out += "; ";
    out += std::string(state_type_name(state.state)) + " as " + std::string(state.name);
  }
  return out;
}

std::string args_text(const CommandSpec& spec) {
  std::string out;
  for (const ArgSpec& arg : spec.args) {
    if (!out.empty()) out += "; ";
    out += std::string(arg.key) + ": " + kind_text(arg);
  }
  return out;
}

TEST(CommandTable, EveryRowMatchesTheIpcSurfaceInOrder) {
  auto table = command_table();
  ASSERT_EQ(table.size(), std::size(kExpected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const CommandSpec& spec = table[i];
    const ExpectedRow& want = kExpected[i];
    SCOPED_TRACE(std::string(want.name));
    EXPECT_EQ(spec.name, want.name);
    EXPECT_EQ(spec.mode == RunMode::Sync ? "sync" : "task", want.runs);
    EXPECT_EQ(params_text(spec), want.params);
    EXPECT_EQ(args_text(spec), want.args);
    EXPECT_EQ(spec.result, want.result);
    // Record kinds name their record; the others do not.
    for (const ArgSpec& arg : spec.args) EXPECT_EQ(is_record_kind(arg.kind), !arg.record.empty()) << arg.key;
  }
}

TEST(CommandTable, HasSeventyUniqueNamesThirtySixSyncAndThirtyFourTasks) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const CommandSpec& spec : command_table()) {
    EXPECT_TRUE(names.insert(spec.name).second) << "duplicate " << spec.name;
    if (spec.mode == RunMode::Sync) ++sync;
  }
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ(sync, 36);
  EXPECT_EQ(static_cast<int>(names.size()) - sync, 34);
}

TEST(CommandTable, LookupIsExactAndCaseSensitive) {
  const CommandSpec* spec = find_command("load_velmora_job");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->name, "load_velmora_job");
  for (std::string_view other : {"Load_velmora_job", "load_velmora_job ", " load_velmora_job", "load_velmora_jobs",
                                 "load_velmora_jo", "plugin:load_velmora_job", "LOAD_VELMORA_JOB", ""}) {
    EXPECT_EQ(find_command(other), nullptr) << "'" << other << "'";
  }
  for (const CommandSpec& row : command_table()) EXPECT_EQ(find_command(row.name), &row);
}

TEST(CommandTable, FindsArgumentsByExactCamelCaseKey) {
  const CommandSpec* spec = find_command("render_velmora_pdf_page_as_png");
  ASSERT_NE(spec, nullptr);
  ASSERT_NE(find_arg(*spec, "pageIndex"), nullptr);
  EXPECT_EQ(find_arg(*spec, "pageIndex")->kind, ArgKind::U32);
  EXPECT_EQ(find_arg(*spec, "page_index"), nullptr);
}

}  // namespace
}  // namespace velmora::app
