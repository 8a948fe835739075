// The page count of a PDF job, for the job list: from the snapshot
// (its total, else the source's count), else from counting the source PDF. Counts are kept
// per job for the session; a PDF's page count does not change. Its pages translated and
// failed, which do, are read again each time the job's stored state changes.
import { useEffect } from "react";
import * as api from "../bridge/commands";
import type { PdfSnapshot } from "../bridge/records";
import { createStore, useStore } from "./store";

export interface PdfProgress {
  total: number;
  completed: number;
  failed: number;
}

interface PdfDocuments {
  counts: ReadonlyMap<string, number>;
  // Pages translated and failed, as read for the job's stored state `version`.
  progress: ReadonlyMap<string, { version: string; value: PdfProgress | null }>;
  // Jobs whose PDF could not be read at all (no snapshot, no page count, or a repair that gave
  // up): the list says so instead of the stored status, which knows nothing of it.
  unreadable: ReadonlySet<string>;
}

const EMPTY: PdfDocuments = { counts: new Map(), progress: new Map(), unreadable: new Set() };
const store = createStore<PdfDocuments>(EMPTY);
// Reads under way: one count per job at a time, and the version each job's progress was last
// asked for, so an answer for an older one does not replace a newer.
const pending = new Map<string, Promise<number | null>>();
const askedVersion = new Map<string, string>();

export function markPdfUnreadable(jobId: string, isUnreadable: boolean) {
  const { unreadable } = store.get();
  if (unreadable.has(jobId) === isUnreadable) return;
  const next = new Set(unreadable);
  if (isUnreadable) next.add(jobId);
  else next.delete(jobId);
  store.update((s) => ({ ...s, unreadable: next }));
}

export function usePdfUnreadable(jobId: string): boolean {
  return useStore(store, (s) => s.unreadable.has(jobId));
}

export async function pdfPageCount(jobId: string, targetLang: string | null): Promise<number | null> {
  const known = store.get().counts.get(jobId);
  if (known !== undefined) return known;
  let p = pending.get(jobId);
  if (!p) {
    p = (async () => {
      try {
        const snap = await api.getPdfSnapshot(jobId, targetLang);
        const n = snap.summary?.totalPages || snap.pages?.sourcePageCount || 0;
        if (n > 0) return n;
      } catch {
        // fall back to counting the source
      }
      try {
        return await api.countPdfPages(jobId);
      } catch {
        markPdfUnreadable(jobId, true);
        return null;
      }
    })().then((n) => {
      pending.delete(jobId);
      if (n !== null) store.update((s) => ({ ...s, counts: new Map(s.counts).set(jobId, n) }));
      return n;
    });
    pending.set(jobId, p);
  }
  return p;
}

export function pdfProgressOf(snapshot: PdfSnapshot): PdfProgress | null {
  const total = snapshot.summary?.totalPages || snapshot.pages?.sourcePageCount || 0;
  if (!total) return null;
  return { total, completed: snapshot.summary?.completedPages ?? 0, failed: snapshot.summary?.failedPages ?? 0 };
}

// `version`: what changes when the job's pages may have (its stored time and status). The
// progress last read stays shown until the new one is.
export function usePdfProgress(
  jobId: string,
  isPdf: boolean,
  targetLang: string | null,
  version: string,
): PdfProgress | null {
  const value = useStore(store, (s) => s.progress.get(jobId)?.value ?? null);
  useEffect(() => {
    if (!isPdf || store.get().progress.get(jobId)?.version === version) return;
    askedVersion.set(jobId, version);
    api.getPdfSnapshot(jobId, targetLang).then(
      (snapshot) => {
        if (askedVersion.get(jobId) !== version) return;
        const entry = { version, value: pdfProgressOf(snapshot) };
        store.update((s) => ({ ...s, progress: new Map(s.progress).set(jobId, entry) }));
      },
      () => {},
    );
  }, [jobId, isPdf, targetLang, version]);
  return isPdf ? value : null;
}

export function forgetPdfPageCounts() {
  store.set(EMPTY);
  pending.clear();
  askedVersion.clear();
}

export function usePdfPageCount(jobId: string, isPdf: boolean, targetLang: string | null = null): number | null {
  const n = useStore(store, (s) => s.counts.get(jobId) ?? null);
  useEffect(() => {
    if (isPdf) void pdfPageCount(jobId, targetLang);
  }, [jobId, isPdf, targetLang]);
  return isPdf ? n : null;
}
