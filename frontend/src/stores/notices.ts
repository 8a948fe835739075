// Messages for the user: errors from the core as they came (the display words them), and
// short results. A result replaces the one before it: one export after another leaves one
// notice, not a stack. A message may belong to a document and an action ("job-1:export"): it
// goes when that document closes or when the action is taken again.
import { createStore, useStore } from "./store";

export interface Notice {
  id: number;
  kind: "error" | "info";
  text: string;
  owner?: string;
}

const store = createStore<Notice[]>([]);
let nextId = 1;

export function pushNotice(kind: Notice["kind"], text: string, owner?: string): number {
  const id = nextId++;
  const notices = store.get();
  // The same text twice in a row is shown once.
  if (notices.length && notices[notices.length - 1].text === text && notices[notices.length - 1].kind === kind) {
    return notices[notices.length - 1].id;
  }
  const kept = kind === "info" ? notices.filter((n) => n.kind !== "info") : notices;
  store.set([...kept.slice(-4), { id, kind, text, ...(owner ? { owner } : {}) }]);
  return id;
}

export const pushError = (text: string, owner?: string) => pushNotice("error", text, owner);
export const pushInfo = (text: string, owner?: string) => pushNotice("info", text, owner);

// Drops the messages of an owner: a document ("job-1") takes those of its actions along.
export function dropNotices(owner: string) {
  const mine = (n: Notice) => !!n.owner && (n.owner === owner || n.owner.startsWith(`${owner}:`));
  if (store.get().some(mine)) store.update((notices) => notices.filter((n) => !mine(n)));
}

export function dismissNotice(id: number) {
  store.update((notices) => notices.filter((n) => n.id !== id));
}

export function clearNotices() {
  store.set([]);
}

export function useNotices(): Notice[] {
  return useStore(store);
}
