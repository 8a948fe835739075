// Messages for the user: errors from the core as they came (the display words them), and
// short results. A result replaces the one before it: one export after another leaves one
// notice, not a stack.
import { useSyncExternalStore } from "react";

export interface Notice {
  id: number;
  kind: "error" | "info";
  text: string;
}

let notices: Notice[] = [];
let nextId = 1;
const listeners = new Set<() => void>();
const emit = () => listeners.forEach((l) => l());

export function pushNotice(kind: Notice["kind"], text: string): number {
  const id = nextId++;
  // The same text twice in a row is shown once.
  if (notices.length && notices[notices.length - 1].text === text && notices[notices.length - 1].kind === kind) {
    return notices[notices.length - 1].id;
  }
  const kept = kind === "info" ? notices.filter((n) => n.kind !== "info") : notices;
  notices = [...kept.slice(-4), { id, kind, text }];
  emit();
  return id;
}

export const pushError = (text: string) => pushNotice("error", text);
export const pushInfo = (text: string) => pushNotice("info", text);

export function dismissNotice(id: number) {
  notices = notices.filter((n) => n.id !== id);
  emit();
}

export function clearNotices() {
  notices = [];
  emit();
}

export function useNotices(): Notice[] {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => notices,
  );
}
