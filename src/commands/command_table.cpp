// command_table.cpp: the rows. Names, keys, kinds and their order are the IPC surface the front
// end is written against: change them only together with the front end.
#include "commands/command_table.h"

namespace velmora::app {
namespace {

// The mode cannot be guessed from a command's verb, so check the row itself:
// cancel_rwkv_translation_run is kSync while cancel_managed_rwkv_install is kTask, and importing a
// directory is kSync while importing a path is kTask.
constexpr RunMode kSync = RunMode::Sync;
constexpr RunMode kTask = RunMode::Task;
// Named constants keep the third column readable; a bare true or false between the mode and the
// state list would say nothing about what it switches.
constexpr bool kApp = true;
constexpr bool kNoApp = false;

// The builders from here to opt_record each fix one argument kind, so a row cannot pair a key with
// the wrong field layout. The third field holds a record's name and stays empty for the plain
// kinds.
constexpr ArgSpec str(std::string_view key) { return {key, ArgKind::String, {}}; }
// Optional text is a kind of its own, not a flag on String, so the same key can be required in one
// row and optional in another. targetLang is required by translate_velmora_pdf_pages but optional
// in generate_velmora_translated_pdf.
constexpr ArgSpec opt_str(std::string_view key) { return {key, ArgKind::OptString, {}}; }
// Used for page positions and pixel widths. The two page rendering rows differ in their key,
// pageIndex in one and pageNumber in the other, so an argument set for one does not fit the other.
constexpr ArgSpec u32(std::string_view key) { return {key, ArgKind::U32, {}}; }
// In these tables this kind carries only timeoutMs, in the two rows that translate or generate a
// PDF.
constexpr ArgSpec opt_u64(std::string_view key) { return {key, ArgKind::OptU64, {}}; }
constexpr ArgSpec opt_bool(std::string_view key) { return {key, ArgKind::OptBool, {}}; }
// Used for the id lists that go with a save or a revision, changedSegmentIds and scopeBlockIds.
constexpr ArgSpec opt_strings(std::string_view key) { return {key, ArgKind::OptStrings, {}}; }
// The argument key comes first and the record's type name second. Both are string views, so
// swapping them still compiles and gives a row with the wrong key. records("segments", "Segment")
// describes a list under the key segments whose elements are Segment records.
constexpr ArgSpec records(std::string_view key, std::string_view record) {
  return {key, ArgKind::RecordList, record};
}
// One record that holds a command's whole input. The rows here use the key request for it
// throughout, so only the record name tells their inputs apart.
constexpr ArgSpec record(std::string_view key, std::string_view name) { return {key, ArgKind::Record, name}; }
// Like record, but with the optional kind. Both install commands use it under the key options,
// each with its own record type.
constexpr ArgSpec opt_record(std::string_view key, std::string_view name) {
  return {key, ArgKind::OptRecord, name};
}

// The state builders from here to cancel_state pair a fixed kind with a name chosen by the row.
// The kind identifies the state; the name is only a label within that row and may differ between
// rows.
constexpr StateParam run_registry(std::string_view name) { return {StateKind::RwkvTranslationRunRegistry, name}; }
// One kind appears here under three names: rwkvRegistry in the local data reset, runtimeRegistry
// in the runtime install, and registry in the lifecycle commands. Searching for a single name
// therefore misses some of the rows that use this state.
constexpr StateParam runtime_registry(std::string_view name) {
  return {StateKind::ManagedRwkvRuntimeRegistry, name};
}
constexpr StateParam install_registry(std::string_view name) { return {StateKind::InstallRegistry, name}; }
// Its label installRegistry is also used with install_registry, so the label alone does not tell
// which of the two install states a row means. The builder decides that.
constexpr StateParam pdf2zh_install_registry(std::string_view name) {
  return {StateKind::Pdf2zhInstallRegistry, name};
}
constexpr StateParam worker_state(std::string_view name) { return {StateKind::WorkerState, name}; }
// Not limited to the commands that translate a PDF: listing, loading and deleting jobs declare it
// too, as does the local data reset. A change to this state therefore reaches the job store rows
// as well.
constexpr StateParam cancel_state(std::string_view name) { return {StateKind::PdfTranslationCancelState, name}; }

// Each row reads name, mode, application handle, states, arguments, result text. States come
// before arguments, and an empty pair of braces holds the place of a missing list, so two in a row
// mean neither. For example, rename_velmora_job is synchronous, takes the handle, has no states,
// reads jobId and then name, and answers "list of VelmoraJobSummary". The result is plain text
// that nothing in this table checks against a type, so it has to be kept in step by hand when a
// command's answer changes.
constexpr CommandSpec kCommands[] = {
    // Onboarding and local data reset.
    {"get_onboarding_decision", kTask, kApp, {}, {}, "OnboardingDecision"},
    {"complete_onboarding_and_open_main", kTask, kApp, {}, {record("request", "CompleteOnboardingRequest")},
     "OnboardingDecision"},
    {"reopen_onboarding_window", kTask, kApp, {}, {}, "null"},
    {"clear_velmora_local_data", kTask, kApp,
     {runtime_registry("rwkvRegistry"), install_registry("rwkvInstallRegistry"),
      pdf2zh_install_registry("pdf2zhInstallRegistry"), cancel_state("pdfTranslationCancelState")},
     {}, "LocalDataResetReport"},

    // Job store.
    {"list_velmora_jobs", kSync, kApp, {cancel_state("cancelState")}, {}, "list of VelmoraJobSummary"},
    {"load_velmora_job", kSync, kApp, {cancel_state("cancelState")}, {str("jobId")}, "VelmoraJobBundle"},
    {"rename_velmora_job", kSync, kApp, {}, {str("jobId"), str("name")}, "list of VelmoraJobSummary"},
    {"delete_velmora_job", kTask, kApp, {cancel_state("cancelState")}, {str("jobId")}, "DeleteJobResult"},
    {"save_velmora_segments", kSync, kApp, {}, {str("jobId"), records("segments", "Segment")},
     "VelmoraJobBundle"},
    {"ensure_velmora_translation_file", kSync, kApp, {}, {str("jobId"), str("sourceFileId"), str("targetLang")},
     "TranslationFileBundle"},
    {"load_velmora_translation_file", kSync, kApp, {}, {str("jobId"), str("translationFileId")},
     "TranslationFileBundle"},
    {"save_velmora_translation_segments", kSync, kApp, {},
     {str("jobId"), str("translationFileId"), records("segments", "TranslationSegment"), opt_strings("changedSegmentIds")},
     "TranslationFileBundle"},
    {"create_velmora_translation_revision", kSync, kApp, {},
     {str("jobId"), str("fileId"), str("reason"), opt_strings("scopeBlockIds")}, "VelmoraJobBundle"},

    // Documents: import, segmentation and export.
    {"import_velmora_document_from_path", kTask, kApp, {}, {str("path")}, "VelmoraJobBundle"},
    {"import_velmora_project_from_directory", kSync, kApp, {}, {str("path")}, "VelmoraJobBundle"},
    {"pick_velmora_import_path", kTask, kApp, {}, {}, "string or null"},
    {"pick_velmora_import_directory", kTask, kApp, {}, {}, "string or null"},
    {"pick_velmora_export_path", kTask, kApp, {}, {str("defaultFilename"), str("format")}, "string or null"},
    {"create_blank_txt_document", kSync, kApp, {}, {str("filename")}, "VelmoraJobBundle"},
    {"create_welcome_document", kSync, kApp, {}, {}, "VelmoraJobBundle"},
    {"update_txt_source_file", kSync, kApp, {}, {str("jobId"), str("fileId"), str("contents")},
     "VelmoraJobBundle"},
    {"update_velmora_job_file_languages", kSync, kApp, {},
     {str("jobId"), str("fileId"), opt_str("sourceLang"), str("targetLang")}, "VelmoraJobBundle"},
    {"delete_velmora_job_file", kSync, kApp, {}, {str("jobId"), str("fileId")}, "DeleteJobFileResult"},
    {"export_velmora_job_file", kSync, kApp, {}, {str("jobId"), str("fileId"), str("kind"), str("targetPath")},
     "ExportJobFileResult"},
    {"export_velmora_translation_file", kSync, kApp, {},
     {str("jobId"), str("translationFileId"), str("kind"), str("targetPath")}, "ExportJobFileResult"},

    // RWKV translation API and text runs.
    {"start_rwkv_translation_run", kTask, kApp, {run_registry("registry")},
     {record("request", "RwkvTranslationRunStartRequest")}, "RwkvTranslationRunSnapshot"},
    {"get_rwkv_translation_run_status", kSync, kNoApp, {run_registry("registry")}, {str("runId")},
     "RwkvTranslationRunSnapshot"},
    {"cancel_rwkv_translation_run", kSync, kNoApp, {run_registry("registry")}, {str("runId")},
     "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_texts_with_api", kTask, kNoApp, {}, {record("request", "RwkvTranslationApiTranslateRequest")},
     "RwkvApiResult"},
    {"probe_rwkv_translation_api", kTask, kNoApp, {}, {record("request", "RwkvTranslationApiProbeRequest")},
     "RwkvApiResult"},

    // Local chat providers.
    {"start_rwkv_llama_cpp_chat_run", kTask, kApp, {run_registry("registry")},
     {record("request", "RwkvLlamaCppChatRunStartRequest")}, "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_llama_cpp_chat_texts", kTask, kNoApp, {},
     {record("request", "RwkvLlamaCppChatTranslateRequest")}, "RwkvApiResult"},
    {"probe_rwkv_llama_cpp_chat", kTask, kNoApp, {}, {record("request", "RwkvLlamaCppChatProbeRequest")},
     "RwkvApiResult"},
    {"start_rwkv_mobile_batch_chat_run", kTask, kApp, {run_registry("registry")},
     {record("request", "RwkvMobileBatchChatRunStartRequest")}, "RwkvTranslationRunSnapshot"},
    {"translate_rwkv_mobile_batch_chat_texts", kTask, kNoApp, {},
     {record("request", "RwkvMobileBatchChatTranslateRequest")}, "RwkvApiResult"},
    {"probe_rwkv_mobile_batch_chat", kTask, kNoApp, {}, {record("request", "RwkvMobileBatchChatProbeRequest")},
     "RwkvApiResult"},

    // Managed RWKV runtime installation.
    {"get_managed_rwkv_install_plan", kSync, kApp, {}, {opt_str("profileId")}, "ManagedRwkvInstallPlan"},
    {"install_managed_rwkv_runtime", kTask, kApp,
     {install_registry("installRegistry"), runtime_registry("runtimeRegistry")},
     {opt_record("options", "InstallOptions")}, "ManagedRwkvInstallResult"},
    {"get_managed_rwkv_install_progress", kTask, kNoApp, {install_registry("installRegistry")}, {},
     "ManagedRwkvInstallProgress"},
    {"cancel_managed_rwkv_install", kTask, kNoApp, {install_registry("installRegistry")}, {},
     "ManagedRwkvInstallCancelResult"},

    // Managed RWKV runtime lifecycle and diagnostics.
    {"get_managed_rwkv_runtime_status", kTask, kApp, {runtime_registry("registry")}, {opt_str("profileId")},
     "ManagedRwkvRuntimeStatus"},
    {"start_managed_rwkv_runtime", kTask, kApp, {runtime_registry("registry")}, {opt_str("profileId")},
     "ManagedRwkvStartResult"},
    {"stop_managed_rwkv_runtime", kTask, kApp, {runtime_registry("registry")}, {opt_str("profileId")}, "string"},
    {"probe_managed_rwkv_runtime", kTask, kApp, {runtime_registry("registry")}, {opt_str("profileId")},
     "ManagedRwkvProbeResult"},
    {"get_managed_rwkv_runtime_logs_summary", kSync, kApp, {}, {opt_str("profileId")}, "ManagedRwkvLogsSummary"},
    {"get_managed_rwkv_hardware_support", kSync, kNoApp, {}, {}, "ManagedRwkvHardwareSupport"},
    {"diagnose_managed_rwkv_connectivity", kTask, kNoApp, {}, {opt_str("profileId")},
     "ConnectivityDiagnosticsReport"},
    {"repair_managed_rwkv_connectivity", kTask, kNoApp, {}, {opt_str("profileId")}, "ConnectivityRepairResult"},

    // PDF engine pack installation.
    {"get_pdf2zh_status", kSync, kApp, {}, {}, "Pdf2zhStatus"},
    {"install_pdf2zh_pack", kTask, kApp, {pdf2zh_install_registry("installRegistry")},
     {opt_record("options", "Pdf2zhInstallOptions")}, "Pdf2zhInstallResult"},
    {"get_pdf2zh_install_progress", kTask, kNoApp, {pdf2zh_install_registry("installRegistry")}, {},
     "Pdf2zhInstallProgress"},
    {"cancel_pdf2zh_install", kTask, kNoApp, {pdf2zh_install_registry("installRegistry")}, {},
     "Pdf2zhInstallCancelResult"},

    // PDF engine worker.
    {"prewarm_pdf2zh_worker", kTask, kApp, {}, {}, "boolean"},
    {"get_pdf2zh_worker_status", kSync, kNoApp, {worker_state("state")}, {}, "Pdf2zhWorkerStatus"},
    {"get_pdf2zh_prepare_cache_status", kSync, kNoApp, {worker_state("state")}, {}, "Pdf2zhPrepareCacheStatus"},

    // PDF translation runs.
    {"preparse_velmora_pdf_pages", kTask, kApp, {cancel_state("cancelState")},
     {str("jobId"), str("pageSelection"), str("targetLang"), opt_str("providerId"), opt_str("sourceLang")},
     "any JSON value (the preparse outcome)"},
    {"translate_velmora_pdf_pages", kTask, kApp, {cancel_state("cancelState")},
     {str("jobId"), str("pageSelection"), str("targetLang"), str("rwkvBaseUrl"), opt_str("providerId"),
      opt_str("providerEndpoint"), opt_str("providerInternalToken"), opt_str("providerBodyPassword"),
      opt_str("sourceLang"), opt_u64("timeoutMs"), opt_bool("force")},
     "PdfPageTranslationState"},
    {"pause_velmora_pdf_run", kSync, kApp, {cancel_state("cancelState")},
     {str("jobId"), str("targetLang"), opt_str("runId")}, "PdfTranslationRun or null"},
    {"cancel_velmora_translated_pdf", kSync, kNoApp, {cancel_state("cancelState")}, {}, "null"},
    {"generate_velmora_translated_pdf", kTask, kApp, {cancel_state("cancelState")},
     {str("jobId"), opt_str("rwkvBaseUrl"), opt_str("providerId"), opt_str("providerEndpoint"),
      opt_str("providerInternalToken"), opt_str("providerBodyPassword"), opt_str("sourceLang"),
      opt_str("targetLang"), opt_u64("timeoutMs"), opt_bool("ignoreCache")},
     "none: always answers an error text"},

    // PDF pages, rendering and artefacts.
    {"count_velmora_pdf_pages", kSync, kApp, {}, {str("jobId"), str("kind")}, "unsigned 32-bit integer"},
    {"read_velmora_pdf_bytes", kSync, kApp, {}, {str("jobId"), str("kind")}, "bytes of the PDF file"},
    {"get_velmora_pdf_assets", kSync, kApp, {}, {str("jobId")}, "PdfAssets"},
    {"get_velmora_pdf_page_status", kSync, kApp, {cancel_state("cancelState")},
     {str("jobId"), opt_str("targetLang")}, "PdfPageTranslationState"},
    {"get_velmora_pdf_snapshot", kSync, kApp, {cancel_state("cancelState")}, {str("jobId"), opt_str("targetLang")},
     "PdfJobSnapshot"},
    {"render_velmora_pdf_page_as_png", kSync, kApp, {},
     {str("jobId"), str("kind"), u32("pageIndex"), u32("targetWidth")}, "bytes of a PNG image"},
    {"render_velmora_pdf_translated_page_as_png", kSync, kApp, {},
     {str("jobId"), u32("pageNumber"), opt_str("targetLang"), u32("targetWidth")}, "bytes of a PNG image"},
    {"repair_velmora_pdf_job", kSync, kApp, {cancel_state("cancelState")}, {str("jobId")}, "PdfRepairResult"},
    {"export_velmora_translated_pdf", kSync, kApp, {}, {str("jobId"), opt_str("targetLang"), str("targetPath")},
     "ExportJobFileResult"},
    {"probe_pdf_runtime", kSync, kApp, {}, {}, "PdfRuntimeProbe"},
};

// Commands of our own beside that surface: the settings page reads and writes the remote
// service's credentials through the core, so they never sit in the web view's storage.
constexpr CommandSpec kOwnCommands[] = {
    {"get_velmora_remote_api_secrets", kTask, kApp, {}, {}, "RemoteApiSecrets"},
    {"set_velmora_remote_api_secrets", kTask, kApp, {}, {str("internalToken"), str("bodyPassword")}, "null"},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run and
// callers need not copy it. It leaves out the two credential commands, so code that must cover
// every row has to walk own_command_table as well.
std::span<const CommandSpec> command_table() { return kCommands; }

// Kept apart from command_table so that a caller can tell the surface shared with the front end
// from the additions. find_command searches both.
std::span<const CommandSpec> own_command_table() { return kOwnCommands; }

// Finds a row by exact, case-sensitive name and gives null for an unknown or empty one, so test
// the result before using it. The pointer refers to a static row and never goes stale. The scan is
// linear: get_velmora_remote_api_secrets is compared with every row of the first table before it
// matches the first row of the second.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  // Reached only when the first table has no match. If a name stood in both tables, the row in
  // kCommands would win and this one would be hidden, so names must be unique across the two.
  for (const CommandSpec& spec : kOwnCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Looks up one argument of a row by exact key and gives null when the row does not declare it. For
// rename_velmora_job, "name" gives the second argument, while "jobid" gives null because the case
// differs. With a repeated key the first one would be returned, so keys must be unique within a
// row. The pointer leads into the row's own arguments, so the row must outlive its use.
const ArgSpec* find_arg(const CommandSpec& spec, std::string_view key) {
  for (const ArgSpec& arg : spec.args) {
    if (arg.key == key) return &arg;
  }
  return nullptr;
}

// Gives the state's type name as text, spelled exactly like its enumerator. It covers PngCache
// too, although no builder above makes a parameter of that kind. A new kind needs a case here, or
// its name comes back empty.
std::string_view state_type_name(StateKind state) {
  switch (state) {
    case StateKind::RwkvTranslationRunRegistry: return "RwkvTranslationRunRegistry";
    case StateKind::ManagedRwkvRuntimeRegistry: return "ManagedRwkvRuntimeRegistry";
    case StateKind::InstallRegistry: return "InstallRegistry";
    case StateKind::Pdf2zhInstallRegistry: return "Pdf2zhInstallRegistry";
    case StateKind::WorkerState: return "WorkerState";
    case StateKind::PdfTranslationCancelState: return "PdfTranslationCancelState";
    case StateKind::PngCache: return "PngCache";
  }
  // Only a value without a case gets here. The empty view is not an error signal by itself, so a
  // caller that prints the name would show nothing.
  return {};
}

}  // namespace velmora::app
