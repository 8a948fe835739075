// The page count of a PDF job, for the job list: from the snapshot
// (its total, else the source's count), else from counting the source PDF. Counts are kept
// per job for the session; a PDF's page count does not change. Its pages translated and
// failed, which do, are read again each time the job's stored state changes.
import { useEffect, useState } from "react";
import * as api from "../bridge/commands";
import type { PdfSnapshot } from "../bridge/records";
import { createStore, useStore } from "./store";

const counts = new Map<string, number>();
const pending = new Map<string, Promise<number | null>>();

// Jobs whose PDF could not be read at all (no snapshot, no page count, or a repair that gave
// up): the list says so instead of the stored status, which knows nothing of it.
const unreadable = createStore<ReadonlySet<string>>(new Set());

export function markPdfUnreadable(jobId: string, isUnreadable: boolean) {
  if (unreadable.get().has(jobId) === isUnreadable) return;
  const next = new Set(unreadable.get());
  if (isUnreadable) next.add(jobId);
  else next.delete(jobId);
  unreadable.set(next);
}

export function usePdfUnreadable(jobId: string): boolean {
  return useStore(unreadable, (jobs) => jobs.has(jobId));
}

export async function pdfPageCount(jobId: string, targetLang: string | null): Promise<number | null> {
  const known = counts.get(jobId);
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
      if (n !== null) counts.set(jobId, n);
      return n;
    });
    pending.set(jobId, p);
  }
  return p;
}

export interface PdfProgress {
  total: number;
  completed: number;
  failed: number;
}

const progressOf = new Map<string, { version: string; value: PdfProgress | null }>();

export function pdfProgressOf(snapshot: PdfSnapshot): PdfProgress | null {
  const total = snapshot.summary?.totalPages || snapshot.pages?.sourcePageCount || 0;
  if (!total) return null;
  return { total, completed: snapshot.summary?.completedPages ?? 0, failed: snapshot.summary?.failedPages ?? 0 };
}

// `version`: what changes when the job's pages may have (its stored time and status).
export function usePdfProgress(
  jobId: string,
  isPdf: boolean,
  targetLang: string | null,
  version: string,
): PdfProgress | null {
  const [value, setValue] = useState<PdfProgress | null>(() => progressOf.get(jobId)?.value ?? null);
  useEffect(() => {
    if (!isPdf) return;
    const known = progressOf.get(jobId);
    if (known?.version === version) {
      setValue(known.value);
      return;
    }
    let stale = false;
    api.getPdfSnapshot(jobId, targetLang).then(
      (snapshot) => {
        const v = pdfProgressOf(snapshot);
        progressOf.set(jobId, { version, value: v });
        if (!stale) setValue(v);
      },
      () => {},
    );
    return () => {
      stale = true;
    };
  }, [jobId, isPdf, targetLang, version]);
  return isPdf ? value : null;
}

export function forgetPdfPageCounts() {
  progressOf.clear();
  counts.clear();
  pending.clear();
  unreadable.set(new Set());
}

export function usePdfPageCount(jobId: string, isPdf: boolean, targetLang: string | null = null): number | null {
  const [n, setN] = useState<number | null>(() => counts.get(jobId) ?? null);
  useEffect(() => {
    if (!isPdf) return;
    let stale = false;
    void pdfPageCount(jobId, targetLang).then((v) => !stale && setN(v));
    return () => {
      stale = true;
    };
  }, [jobId, isPdf, targetLang]);
  return isPdf ? n : null;
}
