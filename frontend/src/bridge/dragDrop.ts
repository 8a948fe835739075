// File drag-and-drop of the window, as the shell reports it: enter, over, drop with the
// dropped paths, leave.
import { EVENTS, type EventName, type FileDropPayload } from "./events";
import { useBridgeEvent } from "./subscribe";

export interface FileDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

export const DRAG_DROP_EVENTS = {
  enter: EVENTS.dragEnter,
  over: EVENTS.dragOver,
  drop: EVENTS.dragDrop,
  leave: EVENTS.dragLeave,
} as const satisfies Record<FileDropEvent["type"], EventName>;

function pathsOf(payload: FileDropPayload | null | undefined): string[] {
  if (payload && typeof payload === "object" && Array.isArray(payload.paths)) {
    return payload.paths.filter((p): p is string => typeof p === "string");
  }
  return [];
}

export function useFileDrops(handler: (event: FileDropEvent) => void, onFailure?: (error: unknown) => void) {
  useBridgeEvent(DRAG_DROP_EVENTS.enter, (p) => handler({ type: "enter", paths: pathsOf(p) }), onFailure);
  useBridgeEvent(DRAG_DROP_EVENTS.over, (p) => handler({ type: "over", paths: pathsOf(p) }), onFailure);
  useBridgeEvent(DRAG_DROP_EVENTS.drop, (p) => handler({ type: "drop", paths: pathsOf(p) }), onFailure);
  useBridgeEvent(DRAG_DROP_EVENTS.leave, (p) => handler({ type: "leave", paths: pathsOf(p) }), onFailure);
}
