// The events the page listens to, by name, and each one's payload. The core's come from its
// declared events (generated/events.ts); the shell's own are written here.
import { EVENTS as CORE_EVENTS, type EventPayloads as CoreEventPayloads } from "./generated/events";

// The shell's updater reports its download as {event, data}.
export interface UpdaterProgress {
  event: "Started" | "Progress" | "Finished";
  data: { contentLength?: string | null; chunkLength?: number } | null;
}

export const EVENTS = {
  ...CORE_EVENTS,
  updaterProgress: "velmora://updater-progress",
} as const;

export type EventPayloads = CoreEventPayloads & {
  "velmora://updater-progress": UpdaterProgress;
};

export type MenuAction = "open-file" | "preferences" | "toggle-sidebar";
