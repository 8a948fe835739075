import type { TranslationFileBundle, TranslationSegment, VelmoraJobBundle } from "../../bridge/records";
import { buildRows, withTranslations, type DocumentRow } from "../../lib/segments";
import { jobsStore } from "../../stores/jobsStore";
import { runOf } from "../../stores/runStore";

// The documents opened last, as they were shown: one opened again shows at once while the
// core reads it again (a long file's answer takes a while to arrive and to read). One whose
// stored job has not changed since its view was left (its time in the list, no run of this
// page ended meanwhile) is not read again at all.
const RECENT_DOCUMENTS = 3;
export const recent = new Map<
  string,
  { bundle: VelmoraJobBundle; translation: TranslationFileBundle | null; leftAt?: string }
>();

export function remember(jobId: string, bundle: VelmoraJobBundle, translation: TranslationFileBundle | null) {
  recent.delete(jobId);
  recent.set(jobId, { bundle, translation });
  while (recent.size > RECENT_DOCUMENTS) recent.delete(recent.keys().next().value!);
}

const storedTime = (jobId: string) => jobsStore.get().jobs.find((j) => j.id === jobId)?.updatedAt;

// A run that ended changed the translation the copy holds.
export function forgetRecentDocument(jobId: string) {
  recent.delete(jobId);
}

export function unchangedSinceLeft(jobId: string): boolean {
  const kept = recent.get(jobId);
  return !!kept?.leftAt && kept.leftAt === storedTime(jobId) && !runOf(jobId).active;
}

// The view of the job is left: the copy stands for the job as long as its stored time stays.
export function markLeft(jobId: string) {
  const kept = recent.get(jobId);
  if (kept) kept.leftAt = storedTime(jobId);
}

export function forgetRecentDocuments() {
  recent.clear();
}

// The rows last built from a bundle, for one file and its translations with no run of this
// page on it: a view opened again, or a translation that changed in a few segments (a save),
// takes them instead of building 20,000 rows again.
const builtRows = new WeakMap<
  VelmoraJobBundle,
  { fileId: string; translations: readonly TranslationSegment[]; rows: DocumentRow[] }
>();

export function rowsOf(
  bundle: VelmoraJobBundle,
  fileId: string,
  translations: readonly TranslationSegment[],
  live: ReadonlySet<string>,
  cutOff: ReadonlySet<string>,
): DocumentRow[] {
  if (live.size || cutOff.size) return buildRows(bundle.document, bundle.segments, translations, fileId, live, cutOff);
  const before = builtRows.get(bundle);
  const rows =
    before?.fileId !== fileId
      ? buildRows(bundle.document, bundle.segments, translations, fileId)
      : before.translations === translations
        ? before.rows
        : withTranslations(before.rows, translations);
  builtRows.set(bundle, { fileId, translations, rows });
  return rows;
}
