// Translations typed into a row's editor and not saved yet, one per document: opening another
// document and coming back finds the editor open with the text as it was left. Only the list
// that holds the editor reads and writes them, so no view follows their changes.
export interface TranslationDraft {
  segmentId: string;
  text: string;
}

const drafts = new Map<string, TranslationDraft>();

export function translationDraft(jobId: string): TranslationDraft | null {
  return drafts.get(jobId) ?? null;
}

// `null` drops the document's draft (saved or given up).
export function holdTranslationDraft(jobId: string, draft: TranslationDraft | null) {
  if (draft) drafts.set(jobId, draft);
  else drafts.delete(jobId);
}

export function forgetTranslationDrafts() {
  drafts.clear();
}
