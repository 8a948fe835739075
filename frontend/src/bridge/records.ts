// The records the core answers with and reads, as the page sees them. Most come from the core's
// field tables (generated/records.ts); written here are the few the core writes with writers of
// their own, and the page's names for shapes two records share.
import type * as G from "./generated/records";
import type { CommandArgs } from "./generated/commands";
import type { ErrorCode } from "./generated/errors";

export * from "./generated/records";

// A run record as the snapshot answers it: the stored record, and the failure code of its
// lastError, which the stored file keeps only as text. The pause command's answer has none.
export interface PdfTranslationRun extends G.PdfTranslationRun {
  lastErrorCode?: ErrorCode | null;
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
  // A failed run's code, where it is not generic.
  errorCode?: ErrorCode;
  translationFile: G.VelmoraTranslationFile | null;
  segments: G.TranslationSegment[] | null;
}

export interface RwkvApiResult {
  ok: boolean;
  statusCode: number | null;
  translations: string[];
  rawResponsePreview: string;
  message: string;
  latencyMs: number;
}

export type InstallProgress = G.ManagedRwkvInstallProgress | G.Pdf2zhInstallProgress;

export type ManagedRwkvRuntimeState = G.ManagedRwkvRuntimeStatus["state"];

// What an installation of the runtime or of the engine pack answers when it completed.
export type InstallResult = G.ManagedRwkvInstallResult | G.Pdf2zhInstallResult;

export type InstallCancelResult = G.ManagedRwkvInstallCancelResult | G.Pdf2zhInstallCancelResult;

export type RuntimeInstallOptions = G.InstallOptions;

export interface PdfSnapshot {
  summary?: { totalPages?: number; completedPages?: number; failedPages?: number; pendingPages?: number } | null;
  pages?: PdfPageTranslationState | null;
  // The job's latest run record in that language.
  run?: PdfTranslationRun | null;
  [key: string]: unknown;
}
export type PdfJobSnapshot = PdfSnapshot;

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

export type PdfTranslateRequest = CommandArgs<"translate_velmora_pdf_pages">;

// Looser than the core's tables, as the page's own fixtures build them: pages with only the keys
// a test needs, and the diagnostics the page shows.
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
