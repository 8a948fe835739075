// The records the core answers with, as the page reads them. Only the fields the page
// uses are typed strictly; the core writes every key, absent values as null.

export interface VelmoraSourceFile {
  id: string;
  filename: string;
  relativePath: string;
  format: string;
  sourceLang: string | null;
  targetLang: string | null;
  translationStatus: string;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
  translatingSegments: number;
  blockIds: string[];
}

export interface VelmoraBlock {
  id: string;
  fileId: string | null;
  type: string;
  sourceText: string;
  translatedText: string | null;
  shouldTranslate: boolean;
  order: number;
  path: string | null;
  style: unknown;
  status: string;
}

export interface VelmoraDocument {
  schemaVersion: number;
  id: string;
  filename: string;
  format: string;
  sourceLang: string | null;
  targetLang: string;
  files: VelmoraSourceFile[];
  blocks: VelmoraBlock[];
  extractionStatus: string | null;
}

export interface TranslationHistoryEntry {
  id: string;
  runId: string | null;
  translatedText: string;
  createdAt: string;
  sourceLang: string | null;
  targetLang: string;
  reason: string;
}

export interface Segment {
  id: string;
  blockId: string;
  fileId: string | null;
  order: number;
  sourceText: string;
  translatedText: string | null;
  sourceLang: string | null;
  targetLang: string;
  kind: string;
  preserveWhitespace: boolean;
  status: string;
  blockOrder: number | null;
  segmentIndexInBlock: number | null;
  error: string | null;
  translationHistory: TranslationHistoryEntry[];
}

export interface TranslationSegment {
  sourceSegmentId: string;
  translatedText: string | null;
  targetLang: string;
  status: string;
  error: string | null;
  translationHistory: TranslationHistoryEntry[];
}

export interface VelmoraTranslationFile {
  id: string;
  sourceFileId: string;
  targetLang: string;
  status: string;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
  updatedAt: string;
  exportedAt: string | null;
}

export interface TranslationRevision {
  id: string;
  jobId: string;
  fileId: string;
  createdAt: string;
  sourceLang: string | null;
  targetLang: string;
  reason: string;
  scopeBlockIds: string[] | null;
  segmentTranslations: Record<string, string>;
}

export interface VelmoraJobSummary {
  schemaVersion: number;
  id: string;
  filename: string;
  format: string;
  sourcePath: string | null;
  sourceFilename: string;
  sourceKind: string;
  fileCount: number;
  sourceFiles: VelmoraSourceFile[];
  status: string;
  createdAt: string;
  updatedAt: string;
  exportedAt: string | null;
  lastError: string | null;
  targetLang: string;
  segmentCount: number;
  completedSegments: number;
  failedSegments: number;
}

export interface VelmoraJobBundle {
  schemaVersion: number;
  job: VelmoraJobSummary;
  document: VelmoraDocument;
  segments: Segment[];
  translationFiles: VelmoraTranslationFile[];
  translationRevisions: TranslationRevision[];
}

export interface TranslationFileBundle {
  translationFile: VelmoraTranslationFile;
  segments: TranslationSegment[];
}

export interface DeleteJobResult {
  jobs: VelmoraJobSummary[];
  cleanupStatus: string;
  warning: string | null;
}

export interface ExportJobFileResult {
  job: VelmoraJobSummary;
  targetPath: string;
  kind: string;
  bytesWritten: number;
  filesWritten: number;
  message: string;
}

export type RunState = "running" | "cancelling" | "completed" | "failed" | "cancelled";

export interface RwkvTranslationRunSnapshot {
  runId: string;
  jobId: string;
  translationFileId: string;
  state: RunState;
  completedSegmentIds: string[];
  failedSegmentIds: string[];
  message: string;
  translationFile: VelmoraTranslationFile | null;
  segments: TranslationSegment[] | null;
}

export interface RwkvApiResult {
  ok: boolean;
  statusCode: number | null;
  translations: string[];
  rawResponsePreview: string;
  message: string;
  latencyMs: number;
}

export interface OnboardingState {
  completed: boolean;
  completedAt: string | null;
  skippedLocalInstall: boolean;
}

export interface OnboardingDecision {
  state: OnboardingState;
  modelInstalled: boolean;
  needsOnboarding: boolean;
  modelSizeBytes: number | null;
  localInstallSizeBytes: number | null;
  isReturningUser: boolean;
}

export interface LocalDataResetItem {
  label: string;
  path: string;
  deleted: boolean;
}

export interface LocalDataResetReport {
  items: LocalDataResetItem[];
  stoppedRuntime: boolean;
  cancelledRwkvInstall: boolean;
  cancelledPdf2zhInstall: boolean;
  cancelledPdfTranslation: boolean;
  runtimeStopError: string | null;
}

export interface InstallProgress {
  phase: string;
  bytesDone: number;
  bytesTotal: number;
  sourceUrl: string | null;
  speedBytesPerSec: number;
  startedAt: string | null;
  message: string;
  lastError: string | null;
}

export interface ManagedRwkvProfileInfo {
  id: string;
  providerId: string;
  platformOs: string;
  platformArch: string;
  runtimeLabel: string;
  hardwareRequirement: string;
  recommended: boolean;
  runtimeWarning: string | null;
  backend: string;
  modelFilename: string;
  modelSizeBytes: number;
  modelSha256: string;
  supportedDirections: string[];
  healthPath: string;
  batchChatPath: string;
  bindHost: string;
}

export interface ManagedRwkvProcessInfo {
  profileId: string | null;
  pid: number | null;
  port: number | null;
  baseUrl: string | null;
  startedAt: string | null;
  lastError: string | null;
  cpuFallback: boolean;
}

export interface ManagedRwkvInstallItem {
  kind: "runtime" | "sidecar" | "tokenizer" | "model" | "metallib" | string;
  state: "missing" | "present" | string;
  path: string;
  sizeBytes: number | null;
  message: string;
}

export interface ManagedRwkvInstallPlan {
  ready: boolean;
  items: ManagedRwkvInstallItem[];
  message: string;
}

export interface ManagedRwkvHardwareSupport {
  supported: boolean;
  gpuName: string | null;
  computeCapability: string | null;
  message: string;
}

export interface ManagedRwkvRuntimePaths {
  sidecar: string | null;
  tokenizer: string | null;
  modelFile: string;
  runtimeDir: string | null;
  logsDir: string;
}

export type ManagedRwkvRuntimeState = "unsupported" | "not-installed" | "installed" | "starting" | "ready" | "failed" | "stopped";

export interface ManagedRwkvProfileStatus {
  profile: ManagedRwkvProfileInfo;
  state: ManagedRwkvRuntimeState;
  message: string;
  paths: ManagedRwkvRuntimePaths;
  installPlan: ManagedRwkvInstallPlan;
  hardware: ManagedRwkvHardwareSupport;
  process: ManagedRwkvProcessInfo;
}

export interface ManagedRwkvRuntimeStatus {
  state: ManagedRwkvRuntimeState;
  message: string;
  profile: ManagedRwkvProfileInfo | null;
  candidateProfiles: ManagedRwkvProfileInfo[];
  profileStatuses: ManagedRwkvProfileStatus[];
  paths: ManagedRwkvRuntimePaths | null;
  installPlan: ManagedRwkvInstallPlan | null;
  hardware: ManagedRwkvHardwareSupport | null;
  process: ManagedRwkvProcessInfo;
}

export interface ManagedRwkvStartResult {
  pid: number;
  port: number;
  baseUrl: string;
  startedAt: string;
  command: string[];
  message: string;
}

export interface ManagedRwkvProbeResult {
  ok: boolean;
  statusCode: number | null;
  latencyMs: number;
  baseUrl: string | null;
  message: string;
}

export interface ManagedRwkvLogsSummary {
  logFile: string;
  logTail: string[];
  message: string;
}

export interface ConnectivityDiagnosticsReport {
  targetLoopbackOk: boolean;
  networkProfiles: { interfaceAlias: string | null; networkCategory: string | null; [key: string]: unknown }[];
  message: string;
  suspectedIssue: string | null;
  recommendedActions: string[];
  [key: string]: unknown;
}

export interface ConnectivityRepairResult {
  ok: boolean;
  changed: boolean;
  elevated: boolean;
  message: string;
  diagnostics: ConnectivityDiagnosticsReport;
}

// What an installation of the runtime or of the engine pack answers when it completed.
export interface InstallResult {
  ready: boolean;
  installed: boolean;
  phase: string;
  bytesDone: number;
  bytesTotal: number;
  sourceUrl: string | null;
  message: string;
  manifestPath: string;
}

export interface InstallCancelResult {
  cancelled: boolean;
  message: string;
}

export interface RuntimeInstallOptions {
  profileId: string | null;
  repair: boolean;
  proxyUrl: string | null;
  runtimePackPath: string | null;
  runtimePackSha256: string | null;
  runtimePackSizeBytes: number | null;
  modelPath: string | null;
  modelSha256: string | null;
  modelSizeBytes: number | null;
}

export interface Pdf2zhInstallOptions {
  repair: boolean;
  proxyUrl: string | null;
  packUrl: string | null;
  packSha256: string | null;
  packSizeBytes: number | null;
}

export interface PdfRepairResult {
  jobId: string;
  repaired: boolean;
  recoverable: boolean;
  warnings: string[];
}

export interface Pdf2zhStatus {
  state: "not-installed" | "unsupported" | "installed" | string;
  message: string;
  profile: { id: string; platformOs: string; platformArch: string; packDirectoryName: string } | null;
  paths: { bin: string | null; packDir: string; logsDir: string } | null;
  installPlan: { ready: boolean; message: string } | null;
}

export interface PdfPageTranslation {
  pageNumber: number;
  status: string;
  resultKind?: string | null;
  translatedPdfPath?: string | null;
  sourceUnitCount?: number | null;
  translatedUnitCount?: number | null;
  fallbackUnitCount?: number | null;
  sourceChars?: number | null;
  translatedChars?: number | null;
  artifactVersion?: string | null;
  error?: string | null;
  updatedAt: string;
  lastRunId?: string | null;
}

export interface PdfPageTranslationState {
  schemaVersion: number;
  sourcePageCount: number;
  targetLang: string;
  pages: PdfPageTranslation[];
}

export interface PdfTranslationRun {
  runId: string;
  jobId: string;
  targetLang: string;
  state: "running" | "pausing" | "paused" | "completed" | "failed" | string;
  mode: string;
  requestedPages: number[];
  completedPages: number[];
  failedPages: number[];
  currentChunk: number[];
  lastError: string | null;
  [key: string]: unknown;
}

export interface PdfSnapshot {
  summary?: { totalPages?: number; completedPages?: number; failedPages?: number; pendingPages?: number } | null;
  pages?: PdfPageTranslationState | null;
  [key: string]: unknown;
}

// Payload of "velmora-pdf-page-progress".
export interface PdfPageProgress {
  jobId: string;
  targetLang: string | null;
  runId: string | null;
  pageNumber: number;
  status: string;
  resultKind?: string | null;
  translatedUnitCount?: number | null;
  fallbackUnitCount?: number | null;
}

// Payload of "velmora-pdf2zh-progress".
export interface Pdf2zhProgress {
  jobId: string;
  phase: string;
  percent?: number | null;
  message?: string;
  currentPage?: number | null;
  totalPages?: number | null;
  completedPages?: number | null;
  translatedChars?: number | null;
}

// Payload of "velmora-pdf2zh-worker-status" and answer of get_pdf2zh_worker_status.
export interface Pdf2zhWorkerStatus {
  state: "idle" | "not-installed" | "starting" | "ready" | "translating" | "failed" | string;
  message: string | null;
  importMs: number | null;
  warmupStep: number | null;
  warmupTotalSteps: number | null;
  warmupLabel: string | null;
}

export interface Pdf2zhPrepareCacheStatus {
  readyJobIds: string[];
}

export interface PdfTranslateRequest {
  jobId: string;
  pageSelection: string;
  targetLang: string;
  rwkvBaseUrl: string;
  providerId: string | null;
  providerEndpoint: string | null;
  providerInternalToken: string | null;
  providerBodyPassword: string | null;
  sourceLang: string | null;
  timeoutMs: number | null;
  force: boolean;
}

export interface RemoteApiSecrets {
  internalToken: string;
  bodyPassword: string;
}
