// The pages of the open PDF and their translation status, kept with the job in stores/pdfRuns
// (a run changes them while the view is not shown): read from the core's snapshot when the
// view opens (repaired once when it cannot be read, else counted from the source), then kept
// current by the run's page events.
import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import type { PageMap } from "../../lib/pdfState";
import type { Problem } from "../../lib/pdfProblem";
import { markPdfUnreadable } from "../../stores/pdfPageCount";
import { followPdfPageEvents, readPdfSnapshot, takePdfState, usePdfPagesEntry } from "../../stores/pdfRuns";

const NO_PAGES: PageMap = new Map();

export function usePdfPages(jobId: string, targetLang: string) {
  const entry = usePdfPagesEntry(jobId, targetLang);
  const [snapshotProblem, setSnapshotProblem] = useState<Problem | null>(null);
  // Neither the snapshot nor the source gave a page count: nothing more is coming.
  const [unreadable, setUnreadable] = useState(false);

  // The snapshot, with the page count it carries.
  const readSnapshot = useCallback(async (): Promise<number> => {
    const n = await readPdfSnapshot(jobId, targetLang);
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
        takePdfState(jobId, targetLang, { schemaVersion: 2, sourcePageCount: counted, targetLang, pages: [] }, counted);
        setUnreadable(false);
        return counted;
      } catch {
        // the snapshot's text already says what is wrong
        setUnreadable(true);
        return null;
      }
    }
  }, [jobId, targetLang, readSnapshot, repairAndReload]);

  // The pages known from the last visit show at once; the snapshot brings them up to date.
  useEffect(() => {
    followPdfPageEvents();
    setUnreadable(false);
    void loadSnapshot();
  }, [loadSnapshot]);

  const pageCount = entry?.pageCount ?? null;
  return {
    pageCount,
    n: pageCount ?? 0,
    pages: entry?.pages ?? NO_PAGES,
    snapshotProblem,
    unreadable,
    loadSnapshot,
    repairAndReload,
  };
}

export type PdfPages = ReturnType<typeof usePdfPages>;
