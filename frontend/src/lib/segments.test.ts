import { describe, expect, it } from "vitest";
import type { Segment, TranslationSegment, VelmoraDocument } from "../bridge/records";
import { buildRows, runnableSegmentIds, segmentsWithTranslations, withTranslations } from "./segments";
import { textJob, translationFor } from "../testing/builders";

const seg = (id: string, blockId: string, p: Partial<Segment> = {}): Segment => ({
  id,
  blockId,
  fileId: "file-1",
  order: 1,
  sourceText: "text " + id,
  translatedText: null,
  sourceLang: "en",
  targetLang: "zh-CN",
  kind: "paragraph",
  preserveWhitespace: true,
  status: "pending",
  blockOrder: 1,
  segmentIndexInBlock: 0,
  error: null,
  translationHistory: [],
  ...p,
});

const tr = (
  id: string,
  status: string,
  text: string | null = null,
  error: string | null = null,
): TranslationSegment => ({
  sourceSegmentId: id,
  translatedText: text,
  targetLang: "zh-CN",
  status,
  error,
  translationHistory: [],
});

const doc: VelmoraDocument = {
  schemaVersion: 1,
  id: "document-j",
  filename: "a.md",
  format: "markdown",
  sourceLang: "en",
  targetLang: "zh-CN",
  files: [],
  extractionStatus: "done",
  blocks: [
    {
      id: "b2",
      fileId: "file-1",
      type: "paragraph",
      sourceText: "second",
      translatedText: null,
      shouldTranslate: true,
      order: 3,
      path: null,
      style: null,
      status: "pending",
    },
    {
      id: "b1",
      fileId: null,
      type: "heading",
      sourceText: "first",
      translatedText: null,
      shouldTranslate: true,
      order: 1,
      path: null,
      style: null,
      status: "pending",
    },
    {
      id: "blank",
      fileId: "file-1",
      type: "metadata",
      sourceText: "",
      translatedText: null,
      shouldTranslate: false,
      order: 2,
      path: null,
      style: null,
      status: "skipped",
    },
    {
      id: "code",
      fileId: "file-1",
      type: "code",
      sourceText: "```x```",
      translatedText: null,
      shouldTranslate: false,
      order: 4,
      path: null,
      style: null,
      status: "skipped",
    },
    {
      id: "other",
      fileId: "file-2",
      type: "paragraph",
      sourceText: "elsewhere",
      translatedText: null,
      shouldTranslate: true,
      order: 5,
      path: null,
      style: null,
      status: "pending",
    },
  ],
};

describe("document rows", () => {
  const segments = [
    seg("b2-segment-2", "b2", { segmentIndexInBlock: 1, order: 3 }),
    seg("b2-segment-1", "b2", { order: 2 }),
    seg("b1-segment-1", "b1", { fileId: null }),
    seg("other-segment-1", "other", { fileId: "file-2" }),
  ];
  const translations = [
    tr("b1-segment-1", "done", "第一"),
    tr("b2-segment-1", "failed", null, "HTTP 500"),
    tr("b2-segment-2", "edited", "改"),
  ];

  it("pairs each segment of the file with its translation in reading order", () => {
    const rows = buildRows(doc, segments, translations, "file-1");
    expect(rows.map((r) => [r.key, r.status, r.translatedText, r.error])).toEqual([
      ["b1-segment-1", "done", "第一", null],
      ["b2-segment-1", "failed", null, "HTTP 500"],
      ["b2-segment-2", "edited", "改", null],
      ["code", "skipped", null, null],
    ]);
  });

  it("runs unfinished segments, or every translatable one when forced", () => {
    const rows = buildRows(doc, segments, translations, "file-1");
    expect(runnableSegmentIds(rows, false)).toEqual(["b2-segment-1"]);
    expect(runnableSegmentIds(rows, true)).toEqual(["b1-segment-1", "b2-segment-1", "b2-segment-2"]);
  });

  it("copies the translations onto the segments of the file only", () => {
    const out = segmentsWithTranslations(segments, translations, "file-1");
    expect(out.find((s) => s.id === "b1-segment-1")).toMatchObject({ translatedText: "第一", status: "done" });
    expect(out.find((s) => s.id === "other-segment-1")).toEqual(segments[3]);
  });
});

describe("rows for new translations", () => {
  it("read as buildRows would build them, keeping the rows that did not change", () => {
    const job = textJob("job-r", ["One.", "Two.", "Three.", "Four."]);
    const before = translationFor(job, [{ status: "done", translatedText: "一。" }, {}, {}, {}]).segments;
    const after = translationFor(job, [
      { status: "done", translatedText: "一。" },
      { status: "edited", translatedText: "二。" },
      { status: "pending", error: "翻译已中断" },
      {},
    ]).segments;
    const rows = buildRows(job.document, job.segments, before, "file-1");
    const next = withTranslations(rows, after);
    expect(next).toEqual(buildRows(job.document, job.segments, after, "file-1"));
    expect(next.map((r, i) => r === rows[i])).toEqual([true, false, false, true]);
    expect(withTranslations(next, after)).toBe(next);
  });
});
