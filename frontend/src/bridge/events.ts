// The events the page listens to, by name.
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
} as const;

export type MenuAction = "open-file" | "preferences" | "toggle-sidebar";
