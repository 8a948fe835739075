import { describe, expect, it } from "vitest";
import { pagesFromState, runProgress, type PageMap } from "../lib/pdfState";
import { IDLE_PDF_RUN, pdfPageTotals, shownRequested, type PdfRunPhase, type PdfRunState } from "./pdfRuns";

// Four pages translated earlier by run-1, then translated again by force over 1-4.
const rec = (pageNumber: number, status: string, lastRunId: string) => ({
  pageNumber,
  status,
  lastRunId,
  translatedPdfPath: status === "translated" ? `p${pageNumber}.pdf` : null,
  updatedAt: "1",
});
const pages = (...records: ReturnType<typeof rec>[]): PageMap =>
  pagesFromState({ schemaVersion: 2, sourcePageCount: 4, targetLang: "zh-CN", pages: records }, 4);
const running: PdfRunPhase = { kind: "running", by: "command" };
const paused: PdfRunPhase = { kind: "paused", earlier: null };
const forced = (change: Partial<PdfRunState>): PdfRunState => ({
  ...IDLE_PDF_RUN,
  targetLang: "zh-CN",
  runId: "run-2",
  requested: [1, 2, 3, 4],
  forced: true,
  ...change,
});

describe("the page totals of a run", () => {
  it.each([
    [
      "running: the page the engine works on is under way, queued pages still queue",
      forced({ phase: running }),
      pages(
        rec(1, "translated", "run-2"),
        rec(2, "queued", "run-2"),
        rec(3, "queued", "run-2"),
        rec(4, "queued", "run-2"),
      ),
      2,
      { translated: 1, translating: 1, queued: 2, pending: 0 },
    ],
    [
      "paused: pages that still hold the earlier translation are not done for the run",
      forced({ phase: paused }),
      pages(
        rec(1, "translated", "run-2"),
        rec(2, "translated", "run-1"),
        rec(3, "translated", "run-1"),
        rec(4, "translated", "run-1"),
      ),
      2,
      { translated: 1, translating: 0, queued: 0, pending: 3 },
    ],
    [
      "continued: the pages the paused run redid stay done, the rest queue",
      forced({
        phase: running,
        runId: "run-3",
        requested: [2, 3, 4],
        carried: { requested: [1, 2, 3, 4], runIds: ["run-2"] },
      }),
      pages(
        rec(1, "translated", "run-2"),
        rec(2, "translated", "run-3"),
        rec(3, "queued", "run-3"),
        rec(4, "queued", "run-3"),
      ),
      3,
      { translated: 2, translating: 1, queued: 1, pending: 0 },
    ],
    [
      "ended: every finished page is done, whichever run wrote it",
      forced({ phase: { kind: "ended" } }),
      pages(
        rec(1, "translated", "run-2"),
        rec(2, "translated", "run-1"),
        rec(3, "translated", "run-1"),
        rec(4, "pending", "run-2"),
      ),
      null,
      { translated: 3, translating: 0, queued: 0, pending: 1 },
    ],
  ])("%s", (_name, run, map, inFlight, expected) => {
    const totals = pdfPageTotals(run, map, inFlight);
    expect(totals).toMatchObject(expected);
    // The totals and the run's bar count the same pages done.
    if (run.phase.kind !== "ended") expect(totals.translated).toBe(runProgress(map, shownRequested(run), run).done);
  });

  it("leaves the pages a run did not ask for as they are", () => {
    const run = forced({ phase: paused, requested: [1, 2] });
    const map = pages(
      rec(1, "translated", "run-2"),
      rec(2, "translated", "run-1"),
      rec(3, "translated", "run-1"),
      rec(4, "failed", "run-1"),
    );
    expect(pdfPageTotals(run, map)).toMatchObject({ translated: 2, pending: 1, failed: 1 });
  });
});
