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
  runtimeLabel?: string;
  hardwareRequirement?: string;
  recommended?: boolean;
  runtimeWarning?: string | null;
  backend?: string;
  modelSizeBytes?: number;
  [key: string]: unknown;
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

export interface ManagedRwkvInstallPlan {
  ready: boolean;
  items: { kind: string; state: string; path: string; sizeBytes: number | null; message: string }[];
  message: string;
}

export interface ManagedRwkvRuntimeStatus {
  state: string;
  message: string;
  profile: ManagedRwkvProfileInfo | null;
  candidateProfiles: ManagedRwkvProfileInfo[];
  installPlan: ManagedRwkvInstallPlan | null;
  hardware: unknown;
  process: ManagedRwkvProcessInfo;
  [key: string]: unknown;
}

export interface ManagedRwkvStartResult {
  pid: number;
  port: number;
  baseUrl: string;
  startedAt: string;
  command: string[];
  message: string;
}

export interface Pdf2zhStatus {
  state: string;
  message: string;
  profile: unknown;
  paths: unknown;
  installPlan: { ready: boolean; message: string } | null;
}

export interface RemoteApiSecrets {
  internalToken: string;
  bodyPassword: string;
}
