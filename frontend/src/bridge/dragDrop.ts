// File drag-and-drop of the window, as the shell reports it: enter, over, drop with the
// dropped paths, leave.
import { listen } from "./index";
import type { Unlisten } from "./types";

export interface FileDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

export const DRAG_DROP_EVENTS = {
  enter: "velmora://drag-enter",
  over: "velmora://drag-over",
  drop: "velmora://drag-drop",
  leave: "velmora://drag-leave",
} as const;

function pathsOf(payload: unknown): string[] {
  if (payload && typeof payload === "object" && Array.isArray((payload as { paths?: unknown }).paths)) {
    return (payload as { paths: unknown[] }).paths.filter((p): p is string => typeof p === "string");
  }
  return [];
}

export async function listenFileDrops(handler: (event: FileDropEvent) => void): Promise<Unlisten> {
  const removers = await Promise.all(
    (Object.keys(DRAG_DROP_EVENTS) as FileDropEvent["type"][]).map((type) =>
      listen(DRAG_DROP_EVENTS[type], (payload) => handler({ type, paths: pathsOf(payload) })),
    ),
  );
  return () => removers.forEach((u) => u());
}
