// The events the page listens to, by name, and each one's payload. The core's come from its
// declared events (generated/events.ts); the shell's own are written here.
import { EVENTS as CORE_EVENTS, type EventPayloads as CoreEventPayloads } from "./generated/events";

export const EVENTS = {
  ...CORE_EVENTS,
  updaterProgress: "velmora://updater-progress",
  dragEnter: "velmora://drag-enter",
  dragOver: "velmora://drag-over",
  dragDrop: "velmora://drag-drop",
  dragLeave: "velmora://drag-leave",
} as const;

export type MenuAction = "open-file" | "preferences" | "toggle-sidebar";

// The shell's updater reports its download as {event, data}.
export interface UpdaterProgress {
  event: "Started" | "Progress" | "Finished";
  data: { contentLength?: string | null; chunkLength?: number } | null;
}

// The shell reports the dropped paths; anything else in the payload is not read.
export interface FileDropPayload {
  paths?: unknown;
}

export type EventPayloads = CoreEventPayloads & {
  "velmora://updater-progress": UpdaterProgress;
  "velmora://drag-enter": FileDropPayload;
  "velmora://drag-over": FileDropPayload;
  "velmora://drag-drop": FileDropPayload;
  "velmora://drag-leave": FileDropPayload;
};

export type EventName = keyof EventPayloads;
