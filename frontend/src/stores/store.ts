// A value kept outside React, with the listeners that follow it. Every module store of the
// page holds its state in one, so a view reads each of them the same way (useStore).
import { useSyncExternalStore } from "react";

export interface Store<T> {
  get(): T;
  // Replaces the value and tells every listener, also when the value is the one held.
  set(value: T): void;
  update(change: (current: T) => T): void;
  subscribe(listener: () => void): () => void;
}

export type ReadableStore<T> = Pick<Store<T>, "get" | "subscribe">;

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<() => void>();
  const set = (next: T) => {
    value = next;
    listeners.forEach((l) => l());
  };
  return {
    get: () => value,
    set,
    update: (change) => set(change(value)),
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The store's value, or the part `select` takes of it; the view renders again when that
// part changes. `select` gives the same result for the same value: a text, a number or
// something the value holds, never a new object.
export function useStore<T>(store: ReadableStore<T>): T;
export function useStore<T, S>(store: ReadableStore<T>, select: (value: T) => S): S;
export function useStore<T, S>(store: ReadableStore<T>, select?: (value: T) => S): T | S {
  return useSyncExternalStore(store.subscribe, () => (select ? select(store.get()) : store.get()));
}
