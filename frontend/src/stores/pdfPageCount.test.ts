import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../bridge";
import { FakeBridge } from "../bridge/fake";
import { usePdfProgress } from "./pdfPageCount";

describe("a PDF job's progress in the list", () => {
  it("shows the answer for the job's newest state when an older one comes later", async () => {
    const answers: ((completed: number) => void)[] = [];
    const snapshot = (completed: number) => ({
      summary: { totalPages: 10, completedPages: completed, failedPages: 0 },
    });
    setBridge(
      new FakeBridge().on(
        "get_velmora_pdf_snapshot",
        () => new Promise((done) => answers.push((c) => done(snapshot(c)))),
      ),
    );
    const { result, rerender } = renderHook(({ version }) => usePdfProgress("job-pdf", true, "zh-CN", version), {
      initialProps: { version: "1" },
    });
    rerender({ version: "2" });
    await act(async () => answers[1](7));
    await act(async () => answers[0](3));
    expect(result.current).toEqual({ total: 10, completed: 7, failed: 0 });
    // The same state again is not read again.
    rerender({ version: "2" });
    expect(answers).toHaveLength(2);
  });
});
