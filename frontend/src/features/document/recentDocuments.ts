import type { TranslationFileBundle, VelmoraJobBundle } from "../../bridge/records";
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
