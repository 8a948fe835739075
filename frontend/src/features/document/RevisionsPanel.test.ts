import { describe, expect, it } from "vitest";
import { textJob, translationFor } from "../../testing/builders";
import { revisionEntries } from "./RevisionsPanel";

describe("revision entries", () => {
  it("lists a revision's segments in document order and marks what changed since", () => {
    const bundle = textJob("job-r", ["one", "two", "three"]);
    const [a, b, c] = bundle.segments.map((s) => s.id);
    const revision = {
      id: "rev",
      jobId: "job-r",
      fileId: "file-1",
      createdAt: "1",
      sourceLang: "en",
      targetLang: "zh-CN",
      reason: "file-retranslation",
      scopeBlockIds: null,
      segmentTranslations: { [c]: "三", gone: "旧", [a]: "一", [b]: "二" },
    };
    const now = translationFor(bundle, [{ translatedText: "一" }, { translatedText: "贰" }, {}]).segments;
    expect(revisionEntries(revision, bundle.segments, now).map((e) => [e.source, e.saved, e.changed])).toEqual([
      ["one", "一", false],
      ["two", "二", true],
      ["three", "三", true],
      ["gone", "旧", true],
    ]);
  });
});
