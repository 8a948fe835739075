// Messages for the user: errors from the core as they came (the display words them), and
// short results. A result replaces the one before it: one export after another leaves one
// notice, not a stack.
import { createStore, useStore } from "./store";

export interface Notice {
  id: number;
  kind: "error" | "info";
  text: string;
}

const store = createStore<Notice[]>([]);
let nextId = 1;

export function pushNotice(kind: Notice["kind"], text: string): number {
  const id = nextId++;
  const notices = store.get();
  // The same text twice in a row is shown once.
  if (notices.length && notices[notices.length - 1].text === text && notices[notices.length - 1].kind === kind) {
    return notices[notices.length - 1].id;
  }
  const kept = kind === "info" ? notices.filter((n) => n.kind !== "info") : notices;
  store.set([...kept.slice(-4), { id, kind, text }]);
  return id;
}

export const pushError = (text: string) => pushNotice("error", text);
export const pushInfo = (text: string) => pushNotice("info", text);

export function dismissNotice(id: number) {
  store.update((notices) => notices.filter((n) => n.id !== id));
}

export function clearNotices() {
  store.set([]);
}

export function useNotices(): Notice[] {
  return useStore(store);
}
