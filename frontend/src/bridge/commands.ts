// Typed calls of the core's commands and of the shell's plug-in commands. Argument keys
// are the core's camelCase keys; a rejection carries the core's failure {code, message, detail?}.
import { invoke } from "./index";
import { invokeCommand } from "./generated/commands";
import type * as R from "./records";

// --- jobs ---
export const listJobs = () => invokeCommand("list_velmora_jobs");
export const loadJob = (jobId: string) => invokeCommand("load_velmora_job", { jobId });
export const renameJob = (jobId: string, name: string) => invokeCommand("rename_velmora_job", { jobId, name });
export const deleteJob = (jobId: string) => invokeCommand("delete_velmora_job", { jobId });
export const saveSegments = (jobId: string, segments: R.Segment[]) =>
  invokeCommand("save_velmora_segments", { jobId, segments });
export const ensureTranslationFile = (jobId: string, sourceFileId: string, targetLang: string) =>
  invokeCommand("ensure_velmora_translation_file", { jobId, sourceFileId, targetLang });
export const loadTranslationFile = (jobId: string, translationFileId: string) =>
  invokeCommand("load_velmora_translation_file", { jobId, translationFileId });
// changedSegmentIds: the entries this save changed; only those are taken into the stored list,
// so a run's translations committed since the page's copy are kept.
export const saveTranslationSegments = (
  jobId: string,
  translationFileId: string,
  segments: R.TranslationSegment[],
  changedSegmentIds?: string[],
) =>
  invokeCommand("save_velmora_translation_segments", {
    jobId,
    translationFileId,
    segments,
    ...(changedSegmentIds ? { changedSegmentIds } : {}),
  });
export const createRevision = (
  jobId: string,
  fileId: string,
  reason: "file-retranslation" | "selection-retranslation",
  scopeBlockIds: string[] | null,
) => invokeCommand("create_velmora_translation_revision", { jobId, fileId, reason, scopeBlockIds });

// --- documents ---
export const importDocument = (path: string) => invokeCommand("import_velmora_document_from_path", { path });
export const importProject = (path: string) => invokeCommand("import_velmora_project_from_directory", { path });
export const pickImportPath = () => invokeCommand("pick_velmora_import_path");
export const pickImportDirectory = () => invokeCommand("pick_velmora_import_directory");
export const pickExportPath = (defaultFilename: string, format: string) =>
  invokeCommand("pick_velmora_export_path", { defaultFilename, format });
export const createBlankDocument = (filename: string) => invokeCommand("create_blank_txt_document", { filename });
export const createWelcomeDocument = () => invokeCommand("create_welcome_document");
export const updateTxtSource = (jobId: string, fileId: string, contents: string) =>
  invokeCommand("update_txt_source_file", { jobId, fileId, contents });
export const updateFileLanguages = (jobId: string, fileId: string, sourceLang: string | null, targetLang: string) =>
  invokeCommand("update_velmora_job_file_languages", { jobId, fileId, sourceLang, targetLang });
export const exportTranslationFile = (
  jobId: string,
  translationFileId: string,
  kind: "translation" | "bilingual",
  targetPath: string,
) => invokeCommand("export_velmora_translation_file", { jobId, translationFileId, kind, targetPath });

// --- text runs and probes ---
export type RunStartRequest = R.RwkvLlamaCppChatRunStartRequest;
export type RwkvServiceAccess = Pick<R.RwkvTranslationRunStartRequest, "endpoint" | "internalToken" | "bodyPassword">;

export const startRwkvRun = (request: RunStartRequest & RwkvServiceAccess) =>
  invokeCommand("start_rwkv_translation_run", {
    request: {
      runId: request.runId,
      jobId: request.jobId,
      translationFileId: request.translationFileId,
      sourceSegmentIds: request.sourceSegmentIds,
      baseUrl: request.baseUrl,
      endpoint: request.endpoint,
      internalToken: request.internalToken,
      bodyPassword: request.bodyPassword,
      timeoutMs: request.timeoutMs,
      sourceLang: request.sourceLang,
      targetLang: request.targetLang,
      batchSize: request.batchSize,
    },
  });
export const startLlamaCppRun = (request: RunStartRequest) =>
  invokeCommand("start_rwkv_llama_cpp_chat_run", { request: chatRunRequest(request) });
export const startBatchChatRun = (request: RunStartRequest) =>
  invokeCommand("start_rwkv_mobile_batch_chat_run", { request: chatRunRequest(request) });
function chatRunRequest(r: RunStartRequest) {
  return {
    runId: r.runId,
    jobId: r.jobId,
    translationFileId: r.translationFileId,
    sourceSegmentIds: r.sourceSegmentIds,
    baseUrl: r.baseUrl,
    timeoutMs: r.timeoutMs,
    sourceLang: r.sourceLang,
    targetLang: r.targetLang,
    batchSize: r.batchSize,
  };
}
export const getRunStatus = (runId: string) => invokeCommand("get_rwkv_translation_run_status", { runId });
export const cancelRun = (runId: string) => invokeCommand("cancel_rwkv_translation_run", { runId });
export const probeRwkvApi = (baseUrl: string, access: RwkvServiceAccess, timeoutMs: number) =>
  invokeCommand("probe_rwkv_translation_api", {
    request: {
      baseUrl,
      endpoint: access.endpoint,
      internalToken: access.internalToken,
      bodyPassword: access.bodyPassword,
      timeoutMs,
    },
  });
export const probeLlamaCpp = (
  baseUrl: string,
  timeoutMs: number,
  sourceLang: string | null,
  targetLang: string | null,
) => invokeCommand("probe_rwkv_llama_cpp_chat", { request: { baseUrl, timeoutMs, sourceLang, targetLang } });
export const probeBatchChat = (
  baseUrl: string,
  timeoutMs: number,
  sourceLang: string | null,
  targetLang: string | null,
) => invokeCommand("probe_rwkv_mobile_batch_chat", { request: { baseUrl, timeoutMs, sourceLang, targetLang } });

// The remote service's token and body password are kept by the core, never in the
// page's storage.
export const getRemoteApiSecrets = () => invokeCommand("get_velmora_remote_api_secrets");
export const setRemoteApiSecrets = (secrets: R.RemoteApiSecrets) =>
  invokeCommand("set_velmora_remote_api_secrets", {
    internalToken: secrets.internalToken,
    bodyPassword: secrets.bodyPassword,
  });

// --- managed runtime ---
const profileArg = (profileId: string | null) => (profileId ? { profileId } : {});
export const getRuntimeStatus = (profileId: string | null) =>
  invokeCommand("get_managed_rwkv_runtime_status", profileArg(profileId));
export const startRuntime = (profileId: string | null) =>
  invokeCommand("start_managed_rwkv_runtime", profileArg(profileId));
export const stopRuntime = (profileId: string | null) =>
  invokeCommand("stop_managed_rwkv_runtime", profileArg(profileId));
export const probeRuntime = (profileId: string | null) =>
  invokeCommand("probe_managed_rwkv_runtime", profileArg(profileId));
export const getRuntimeLogsSummary = (profileId: string | null) =>
  invokeCommand("get_managed_rwkv_runtime_logs_summary", profileArg(profileId));
export const diagnoseConnectivity = (profileId: string | null) =>
  invokeCommand("diagnose_managed_rwkv_connectivity", profileArg(profileId));
export const repairConnectivity = (profileId: string | null) =>
  invokeCommand("repair_managed_rwkv_connectivity", profileArg(profileId));
export const installRuntime = (options: R.RuntimeInstallOptions) =>
  invokeCommand("install_managed_rwkv_runtime", { options });
export const cancelRuntimeInstall = () => invokeCommand("cancel_managed_rwkv_install");

// --- PDF engine pack ---
export const getPdf2zhStatus = () => invokeCommand("get_pdf2zh_status");
export const installPdf2zhPack = (options: R.Pdf2zhInstallOptions) => invokeCommand("install_pdf2zh_pack", { options });
export const cancelPdf2zhInstall = () => invokeCommand("cancel_pdf2zh_install");
export const prewarmPdf2zhWorker = () => invokeCommand("prewarm_pdf2zh_worker");

// --- PDF pages ---
export const countPdfPages = (jobId: string) => invokeCommand("count_velmora_pdf_pages", { jobId, kind: "source" });
export const getPdfSnapshot = (jobId: string, targetLang: string | null) =>
  invokeCommand("get_velmora_pdf_snapshot", { jobId, targetLang });
export const translatePdfPages = (request: R.PdfTranslateRequest) =>
  invokeCommand("translate_velmora_pdf_pages", { ...request });
export const preparsePdfPages = (
  jobId: string,
  pageSelection: string,
  targetLang: string,
  providerId: string | null,
  sourceLang: string | null,
) => invokeCommand("preparse_velmora_pdf_pages", { jobId, pageSelection, targetLang, providerId, sourceLang });
export const pausePdfRun = (jobId: string, targetLang: string, runId: string | null) =>
  invokeCommand("pause_velmora_pdf_run", runId ? { jobId, targetLang, runId } : { jobId, targetLang });
// Stops whatever PDF run holds the core's one slot.
export const cancelTranslatedPdf = () => invokeCommand("cancel_velmora_translated_pdf");
export const repairPdfJob = (jobId: string) => invokeCommand("repair_velmora_pdf_job", { jobId });
// Page previews arrive as the PNG file's bytes.
export const renderPdfSourcePage = (jobId: string, pageIndex: number, targetWidth: number) =>
  invokeCommand("render_velmora_pdf_page_as_png", { jobId, kind: "source", pageIndex, targetWidth });
export const renderPdfTranslatedPage = (
  jobId: string,
  pageNumber: number,
  targetLang: string | null,
  targetWidth: number,
) => invokeCommand("render_velmora_pdf_translated_page_as_png", { jobId, pageNumber, targetLang, targetWidth });
export const exportTranslatedPdf = (jobId: string, targetLang: string | null, targetPath: string) =>
  invokeCommand("export_velmora_translated_pdf", { jobId, targetLang, targetPath });
export const getPdf2zhWorkerStatus = () => invokeCommand("get_pdf2zh_worker_status");
export const getPdf2zhPrepareCacheStatus = () => invokeCommand("get_pdf2zh_prepare_cache_status");

// --- onboarding and reset ---
export const getOnboardingDecision = () => invokeCommand("get_onboarding_decision");
export const completeOnboarding = (skippedLocalInstall: boolean) =>
  invokeCommand("complete_onboarding_and_open_main", { request: { skippedLocalInstall } });
export const clearLocalData = () => invokeCommand("clear_velmora_local_data");

// --- shell plug-ins ---
export const windowMinimize = () => invoke<null>("plugin:window|minimize");
export const windowToggleMaximize = () => invoke<null>("plugin:window|toggle_maximize");
export const windowStartDragging = () => invoke<null>("plugin:window|start_dragging");
export const windowSetTitle = (title: string) => invoke<null>("plugin:window|set_title", { title });
export const windowSetTheme = (theme: "light" | "dark" | null) =>
  invoke<null>("plugin:window|set_theme", theme ? { theme } : {});
export const processExit = () => invoke<null>("plugin:process|exit", { code: 0 });
export const processRestart = () => invoke<null>("plugin:process|restart");
export const appVersion = () => invoke<string>("plugin:app|version");
export const updaterCheck = (proxy: string) =>
  invoke<Record<string, unknown> | null>("plugin:updater|check", proxy.trim() ? { proxy: proxy.trim() } : {});
export const updaterDownloadAndInstall = (args: Record<string, unknown>) =>
  invoke<null>("plugin:updater|download_and_install", args);
const dialogOpenFile = (title: string, filter: { name: string; extensions: string[] }) =>
  invoke<string | null>("plugin:dialog|open", {
    options: { title, multiple: false, directory: false, filters: [filter, { name: "全部文件", extensions: ["*"] }] },
  });
export const dialogOpenPdfPack = () =>
  dialogOpenFile("选择 PDF 组件压缩包", {
    name: "PDF 组件（.zip / .tar.gz / .tgz）",
    extensions: ["zip", "gz", "tgz"],
  });
export const dialogOpenRuntimePack = () =>
  dialogOpenFile("选择运行时压缩包", { name: "运行时（.zip / .tar.gz）", extensions: ["zip", "gz", "tgz"] });
export const dialogOpenModelFile = () =>
  dialogOpenFile("选择翻译模型文件", {
    name: "模型（.gguf / .pth / .zip）",
    extensions: ["gguf", "pth", "zip", "prefab"],
  });
