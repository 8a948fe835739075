// What the person has open: the job, its file and translation file, and each job's last
// file and languages. Kept in local storage beside the settings, so a restart opens the same.
import {
  browserStorage,
  createLocalStore,
  followOtherWindows,
  isObject,
  isString,
  isStringOrNull,
  restoreSlice,
  useLocalStore,
  type StoredFields,
  type StoredSlice,
} from "./localState";

export interface LangPair {
  sourceLang: string | null;
  targetLang: string;
}

export interface Selection {
  activeJobId: string | null;
  activeFileId: string | null;
  activeSourceFileId: string | null;
  activeTranslationFileId: string | null;
  activeFileIdByJobId: Record<string, string>;
  activeSourceFileIdByJobId: Record<string, string>;
  activeTranslationFileIdBySourceKey: Record<string, string>;
  langByJobId: Record<string, LangPair>;
}

export function defaultSelection(): Selection {
  return {
    activeJobId: null,
    activeFileId: null,
    activeSourceFileId: null,
    activeTranslationFileId: null,
    activeFileIdByJobId: {},
    activeSourceFileIdByJobId: {},
    activeTranslationFileIdBySourceKey: {},
    langByJobId: {},
  };
}

function stringMap(v: unknown): Record<string, string> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(v)) if (isString(value)) out[k] = value;
  return out;
}

function langMap(v: unknown): Record<string, LangPair> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, LangPair> = {};
  for (const [k, value] of Object.entries(v)) {
    if (isObject(value) && isString(value.targetLang) && isStringOrNull(value.sourceLang ?? null)) {
      out[k] = { sourceLang: (value.sourceLang as string | null | undefined) ?? null, targetLang: value.targetLang };
    }
  }
  return out;
}

function restoreFields(s: StoredFields): Selection {
  const selection = defaultSelection();
  for (const key of ["activeJobId", "activeFileId", "activeSourceFileId", "activeTranslationFileId"] as const) {
    if (isStringOrNull(s[key])) selection[key] = s[key] as string | null;
  }
  for (const key of [
    "activeFileIdByJobId",
    "activeSourceFileIdByJobId",
    "activeTranslationFileIdBySourceKey",
  ] as const) {
    const map = stringMap(s[key]);
    if (map) selection[key] = map;
  }
  const langs = langMap(s.langByJobId);
  if (langs) selection.langByJobId = langs;
  return selection;
}

const selectionSlice: StoredSlice<Selection> = {
  defaults: defaultSelection,
  restore: restoreFields,
  fields: (selection) => ({ ...selection }),
};

export function restoreSelection(text: string | null): Selection {
  return restoreSlice(selectionSlice, text);
}

export const createSelectionStore = (storage: Storage | null) => createLocalStore(storage, selectionSlice);

export const selectionStore = createSelectionStore(browserStorage());
followOtherWindows(selectionStore, selectionSlice);

export const useSelection = () => useLocalStore(selectionStore);

export function selectJob(jobId: string | null) {
  selectionStore.update((s) => {
    const fileId = jobId ? (s.activeFileIdByJobId[jobId] ?? null) : null;
    return { ...s, activeJobId: jobId, activeFileId: fileId, activeSourceFileId: fileId };
  });
}

export function selectFile(jobId: string, fileId: string) {
  selectionStore.update((s) => ({
    ...s,
    activeFileId: fileId,
    activeSourceFileId: fileId,
    activeFileIdByJobId: { ...s.activeFileIdByJobId, [jobId]: fileId },
    activeSourceFileIdByJobId: { ...s.activeSourceFileIdByJobId, [jobId]: fileId },
  }));
}

export function selectTranslationFile(jobId: string, fileId: string, translationFileId: string) {
  selectionStore.update((s) => ({
    ...s,
    activeTranslationFileId: translationFileId,
    activeTranslationFileIdBySourceKey: {
      ...s.activeTranslationFileIdBySourceKey,
      [`${jobId}:${fileId}`]: translationFileId,
    },
  }));
}

export function rememberLanguages(jobId: string, languages: LangPair) {
  selectionStore.update((s) => ({ ...s, langByJobId: { ...s.langByJobId, [jobId]: languages } }));
}
