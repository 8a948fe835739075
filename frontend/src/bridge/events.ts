// The events the page listens to, by name, and the payload each one carries.
import type {
  InstallProgress,
  Pdf2zhPrepareCacheStatus,
  Pdf2zhProgress,
  Pdf2zhWorkerStatus,
  PdfPageProgress,
} from "./records";

export const EVENTS = {
  menu: "velmora-menu-event",
  onboardingCompleted: "velmora-onboarding-completed",
  rwkvInstallProgress: "managed-rwkv://install-progress",
  pdf2zhInstallProgress: "managed-pdf2zh://install-progress",
  pdf2zhWorkerStatus: "velmora-pdf2zh-worker-status",
  pdf2zhPrepareCacheStatus: "velmora-pdf2zh-prepare-cache-status",
  pdf2zhProgress: "velmora-pdf2zh-progress",
  pdfPageProgress: "velmora-pdf-page-progress",
  // The shell's updater: {event: "Started" | "Progress" | "Finished", data}.
  updaterProgress: "velmora://updater-progress",
  dragEnter: "velmora://drag-enter",
  dragOver: "velmora://drag-over",
  dragDrop: "velmora://drag-drop",
  dragLeave: "velmora://drag-leave",
} as const;

export type MenuAction = "open-file" | "preferences" | "toggle-sidebar";

export interface UpdaterProgress {
  event: string;
  data: { contentLength?: string | null; chunkLength?: number } | null;
}

// The shell reports the dropped paths; anything else in the payload is not read.
export interface FileDropPayload {
  paths?: unknown;
}

export interface EventPayloads {
  "velmora-menu-event": MenuAction | string;
  "velmora-onboarding-completed": null;
  "managed-rwkv://install-progress": InstallProgress;
  "managed-pdf2zh://install-progress": InstallProgress;
  "velmora-pdf2zh-worker-status": Pdf2zhWorkerStatus;
  "velmora-pdf2zh-prepare-cache-status": Pdf2zhPrepareCacheStatus;
  "velmora-pdf2zh-progress": Pdf2zhProgress;
  "velmora-pdf-page-progress": PdfPageProgress;
  "velmora://updater-progress": UpdaterProgress;
  "velmora://drag-enter": FileDropPayload;
  "velmora://drag-over": FileDropPayload;
  "velmora://drag-drop": FileDropPayload;
  "velmora://drag-leave": FileDropPayload;
}

export type EventName = keyof EventPayloads;
