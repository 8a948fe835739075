// The text runs this page started and has not seen end: if the program dies meanwhile, what
// a run did not finish reads as interrupted after the restart (the core reads it back as
// pending). Kept in local storage beside the settings.
import {
  browserStorage,
  createLocalStore,
  followOtherWindows,
  isObject,
  isString,
  useLocalStore,
  type StoredFields,
  type StoredSlice,
} from "./localState";

export interface UnfinishedRun {
  translationFileId: string;
  segmentIds: string[];
}

export type UnfinishedRuns = Record<string, UnfinishedRun>;

function restoreFields(s: StoredFields): UnfinishedRuns {
  const v = s.unfinishedRuns;
  const out: UnfinishedRuns = {};
  if (!isObject(v)) return out;
  for (const [k, value] of Object.entries(v)) {
    if (isObject(value) && isString(value.translationFileId) && Array.isArray(value.segmentIds)) {
      out[k] = { translationFileId: value.translationFileId, segmentIds: value.segmentIds.filter(isString) };
    }
  }
  return out;
}

const unfinishedRunsSlice: StoredSlice<UnfinishedRuns> = {
  defaults: () => ({}),
  restore: restoreFields,
  fields: (runs) => ({ unfinishedRuns: runs }),
};

export const unfinishedRunsStore = createLocalStore(browserStorage(), unfinishedRunsSlice);
followOtherWindows(unfinishedRunsStore, unfinishedRunsSlice);

export const useUnfinishedRuns = () => useLocalStore(unfinishedRunsStore);

// Records the run a job has under way, or (null) that it ended.
export function rememberRun(jobId: string, run: UnfinishedRun | null) {
  unfinishedRunsStore.update((runs) => {
    const { [jobId]: _gone, ...rest } = runs;
    return run ? { ...rest, [jobId]: run } : rest;
  });
}
