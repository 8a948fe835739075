// How many times the local data were cleared in this page: what shows installed components
// reads them again after a reset instead of keeping what it read before.
import { createStore, useStore } from "./store";

const resets = createStore(0);

export function noteLocalDataCleared() {
  resets.update((n) => n + 1);
}

export function useLocalDataResets(): number {
  return useStore(resets);
}
