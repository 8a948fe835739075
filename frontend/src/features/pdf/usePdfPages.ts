// The pages of the open PDF and their translation status: read from the core's snapshot
// (repaired once when it cannot be read, else counted from the source), then kept current by
// the run's page events.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import { EVENTS } from "../../bridge/events";
import type { PdfPageTranslationState } from "../../bridge/records";
import { useBridgeEvent } from "../../bridge/subscribe";
import { markPdfUnreadable } from "../../stores/pdfPageCount";
import type { Problem } from "./pdfProblem";
import { applyPageProgress, pagesFromState, type PageMap } from "./pdfState";

function emptyState(targetLang: string, n: number): PdfPageTranslationState {
  return { schemaVersion: 2, sourcePageCount: n, targetLang, pages: [] };
}

export function usePdfPages(jobId: string, targetLang: string) {
  const [pageCount, setPageCount] = useState<number | null>(null);
  const [pages, setPages] = useState<PageMap>(new Map());
  const [snapshotProblem, setSnapshotProblem] = useState<Problem | null>(null);
  // Neither the snapshot nor the source gave a page count: nothing more is coming.
  const [unreadable, setUnreadable] = useState(false);

  // The snapshot, with the page count it carries (or null when it could not be read).
  const readSnapshot = useCallback(async (): Promise<number> => {
    const snap = await api.getPdfSnapshot(jobId, targetLang);
    const n = snap.summary?.totalPages || snap.pages?.sourcePageCount || 0;
    setPageCount(n);
    setPages((prev) => pagesFromState(snap.pages ?? emptyState(targetLang, n), n, prev));
    setSnapshotProblem(null);
    setUnreadable(false);
    markPdfUnreadable(jobId, false);
    return n;
  }, [jobId, targetLang]);

  // A job that fails to load is repaired and loaded once more; one the repair cannot recover
  // says why with its first warning. Without a snapshot the pages still come from the source.
  const repairAndReload = useCallback(
    async (cause: string | null): Promise<number | null> => {
      let result;
      try {
        result = await api.repairPdfJob(jobId);
      } catch (e) {
        setSnapshotProblem({ text: errorText(e), next: "修复没有完成；可以重新导入这个 PDF。", actions: ["retry"] });
        return null;
      }
      if (!result.recoverable) {
        markPdfUnreadable(jobId, true);
        setSnapshotProblem({
          text: result.warnings[0] ?? cause ?? "这个项目无法恢复。",
          next: "这个项目无法自动恢复：可以从列表删除它，再重新导入 PDF。",
          actions: [],
        });
        return null;
      }
      try {
        return await readSnapshot();
      } catch (e) {
        setSnapshotProblem({
          text: errorText(e),
          next: "修复后仍无法读取页面状态；可以再试一次，或重新导入这个 PDF。",
          actions: ["repair", "retry"],
        });
        return null;
      }
    },
    [jobId, readSnapshot],
  );

  const loadSnapshot = useCallback(async (): Promise<number | null> => {
    try {
      return await readSnapshot();
    } catch (e) {
      const n = await repairAndReload(errorText(e));
      if (n !== null) return n;
      try {
        const counted = await api.countPdfPages(jobId);
        setPageCount(counted);
        setPages((prev) => pagesFromState(emptyState(targetLang, counted), counted, prev));
        setUnreadable(false);
        return counted;
      } catch {
        // the snapshot's text already says what is wrong
        setUnreadable(true);
        return null;
      }
    }
  }, [jobId, targetLang, readSnapshot, repairAndReload]);

  useEffect(() => {
    setPages(new Map());
    setPageCount(null);
    setUnreadable(false);
    void loadSnapshot();
  }, [loadSnapshot]);

  useBridgeEvent(EVENTS.pdfPageProgress, (event) => setPages((p) => applyPageProgress(p, event, jobId, targetLang)));

  const n = pageCount ?? 0;
  // The pages a run was asked for wait in the queue (a finished one only when it is redone).
  const markQueued = (requested: number[], forced: boolean) =>
    setPages((p) => {
      const out = new Map(p);
      for (const page of requested) {
        const v = out.get(page);
        if (v && (forced || v.status !== "translated")) out.set(page, { ...v, status: "queued" });
      }
      return out;
    });
  const takeState = (state: PdfPageTranslationState) => setPages((p) => pagesFromState(state, n, p));

  return { pageCount, n, pages, snapshotProblem, unreadable, loadSnapshot, repairAndReload, markQueued, takeState };
}

export type PdfPages = ReturnType<typeof usePdfPages>;
