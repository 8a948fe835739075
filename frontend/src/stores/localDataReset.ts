// How many times the local data were cleared in this page: what shows installed components
// reads them again after a reset instead of keeping what it read before.
import { useSyncExternalStore } from "react";

let resets = 0;
const listeners = new Set<() => void>();

export function noteLocalDataCleared() {
  resets += 1;
  listeners.forEach((l) => l());
}

export function useLocalDataResets(): number {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => resets,
  );
}
