// The page's state kept in the web view's local storage: one key holds the settings, the
// selection and the unfinished runs, each kept by a store of its own over its own fields.
// A store writes its fields into what is stored and leaves the others' as they are, so the
// stored text reads the same as when one object held them all.
import { createStore, useStore } from "./store";

export const LOCAL_STATE_KEY = "velmora-app-settings";
const LOCAL_STATE_VERSION = 0;

export type StoredFields = Record<string, unknown>;

export const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
export const isString = (v: unknown): v is string => typeof v === "string";
export const isStringOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";

// The stored fields of a text, or null when the text is missing or not ours.
export function storedFields(text: string | null): StoredFields | null {
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  return isObject(parsed) && isObject(parsed.state) ? parsed.state : null;
}

export function storedText(fields: StoredFields): string {
  return JSON.stringify({ state: fields, version: LOCAL_STATE_VERSION });
}

// What one store keeps: its defaults, how its fields are read back (stored fields override
// the defaults; missing or ill-typed ones keep them) and which fields it writes.
export interface StoredSlice<T> {
  defaults(): T;
  restore(fields: StoredFields): T;
  fields(value: T): StoredFields;
}

export function restoreSlice<T>(slice: StoredSlice<T>, text: string | null): T {
  const fields = storedFields(text);
  return fields ? slice.restore(fields) : slice.defaults();
}

export interface LocalStore<T> {
  get(): T;
  update(change: (current: T) => T): void;
  // Changes the value in memory only.
  replace(value: T): void;
  // After the local data were cleared: drop this store's fields and go back to the defaults.
  reset(): void;
  subscribe(listener: () => void): () => void;
  // Takes what another window of the program stored (both windows share the storage but each
  // reads it once).
  adopt(text: string | null): void;
  // Writes this store's fields again, over what another window wrote.
  rewrite(): void;
  // Whether the store's fields in the text are ones it held before (this window's own, older).
  heldBefore(text: string | null): boolean;
}

export function createLocalStore<T>(storage: Storage | null, slice: StoredSlice<T>): LocalStore<T> {
  const read = () => {
    try {
      return storage?.getItem(LOCAL_STATE_KEY) ?? null;
    } catch {
      return null;
    }
  };
  const value = createStore(restoreSlice(slice, read()));
  // The values this window's store last held, as stored; a few typed fields' worth.
  const held: string[] = [JSON.stringify(slice.fields(value.get()))];
  const hold = (next: T) => {
    held.push(JSON.stringify(slice.fields(next)));
    if (held.length > 200) held.shift();
    value.set(next);
  };
  const write = (change: (stored: StoredFields) => StoredFields) => {
    try {
      const next = change(storedFields(read()) ?? {});
      if (Object.keys(next).length === 0) storage?.removeItem(LOCAL_STATE_KEY);
      else storage?.setItem(LOCAL_STATE_KEY, storedText(next));
    } catch {
      // A full or unavailable storage leaves the state in memory for this session.
    }
  };
  return {
    get: value.get,
    update(change) {
      const next = change(value.get());
      write((stored) => ({ ...stored, ...slice.fields(next) }));
      hold(next);
    },
    replace: hold,
    reset() {
      const own = new Set(Object.keys(slice.fields(slice.defaults())));
      write((stored) => Object.fromEntries(Object.entries(stored).filter(([k]) => !own.has(k))));
      hold(slice.defaults());
    },
    subscribe: value.subscribe,
    adopt(text) {
      hold(restoreSlice(slice, text));
    },
    rewrite() {
      write((stored) => ({ ...stored, ...slice.fields(value.get()) }));
    },
    heldBefore(text) {
      const theirs = JSON.stringify(slice.fields(restoreSlice(slice, text)));
      return theirs !== JSON.stringify(slice.fields(value.get())) && held.includes(theirs);
    },
  };
}

export function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

// What one write of another window did to a store's fields. Each window keeps a copy of the
// storage that the other's writes reach a moment later, and a write puts back the whole key:
// a window whose copy is behind writes, beside its own fields, this store's fields as they
// were before this window's last changes, or none of them ("lost"). A write that leaves them
// as they were says nothing about them, even where this window's own write has not reached
// the storage yet ("untouched").
export function otherWindowsWrite<T>(
  store: Pick<LocalStore<T>, "heldBefore">,
  slice: StoredSlice<T>,
  oldText: string | null,
  newText: string | null,
): "untouched" | "changed" | "lost" {
  const own = new Set(Object.keys(slice.fields(slice.defaults())));
  const split = (text: string | null) => {
    const mine: StoredFields = {};
    const others: StoredFields = {};
    for (const [k, v] of Object.entries(storedFields(text) ?? {})) (own.has(k) ? mine : others)[k] = v;
    return { mine, others };
  };
  const before = split(oldText);
  const after = split(newText);
  const read = (fields: StoredFields) => JSON.stringify(slice.fields(slice.restore(fields)));
  if (read(before.mine) === read(after.mine)) return "untouched";
  // A write changes one store's fields; this one's changing with another's is a copy behind.
  if (JSON.stringify(before.others) === JSON.stringify(after.others)) return "changed";
  const dropped = Object.keys(before.mine).length > 0 && Object.keys(after.mine).length === 0;
  return dropped || store.heldBefore(newText) ? "lost" : "changed";
}

// A store of this window follows what the other window stores, and writes back its fields
// where the other window's write lost them.
export function followOtherWindows<T>(
  store: Pick<LocalStore<T>, "adopt" | "rewrite" | "heldBefore">,
  slice: StoredSlice<T>,
) {
  if (typeof window === "undefined") return;
  window.addEventListener("storage", (e) => {
    if (e.key !== LOCAL_STATE_KEY) return;
    const write = otherWindowsWrite(store, slice, e.oldValue, e.newValue);
    if (write === "changed") store.adopt(e.newValue);
    else if (write === "lost") store.rewrite();
  });
}

export function useLocalStore<T>(store: LocalStore<T>): T {
  return useStore(store);
}
