// Translations typed into a row's editor and not saved yet, one per document: opening another
// document and coming back finds the editor open with the text as it was left, and so does
// the next start of the program after the window was closed with the editor open. Kept in
// local storage beside the settings; only the list that holds the editor reads and writes
// them, so no view follows their changes.
import {
  browserStorage,
  createLocalStore,
  followOtherWindows,
  isObject,
  isString,
  type StoredFields,
  type StoredSlice,
} from "./localState";

export interface TranslationDraft {
  segmentId: string;
  text: string;
}

type Drafts = Record<string, TranslationDraft>;

function restoreFields(s: StoredFields): Drafts {
  const v = s.translationDrafts;
  const out: Drafts = {};
  if (!isObject(v)) return out;
  for (const [jobId, d] of Object.entries(v)) {
    if (isObject(d) && isString(d.segmentId) && isString(d.text)) out[jobId] = { segmentId: d.segmentId, text: d.text };
  }
  return out;
}

const draftsSlice: StoredSlice<Drafts> = {
  defaults: () => ({}),
  restore: restoreFields,
  fields: (drafts) => ({ translationDrafts: drafts }),
};

export const translationDraftsStore = createLocalStore(browserStorage(), draftsSlice);
followOtherWindows(translationDraftsStore, draftsSlice);

export function translationDraft(jobId: string): TranslationDraft | null {
  return translationDraftsStore.get()[jobId] ?? null;
}

// `null` drops the document's draft (saved or given up).
export function holdTranslationDraft(jobId: string, draft: TranslationDraft | null) {
  if (!draft && !(jobId in translationDraftsStore.get())) return;
  translationDraftsStore.update((drafts) => {
    const { [jobId]: _gone, ...rest } = drafts;
    return draft ? { ...rest, [jobId]: draft } : rest;
  });
}

export function forgetTranslationDrafts() {
  translationDraftsStore.reset();
}
