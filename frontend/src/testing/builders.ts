// Builders of core records for tests, with the core's defaults.
import type {
  Segment,
  TranslationFileBundle,
  TranslationSegment,
  VelmoraBlock,
  VelmoraJobBundle,
  VelmoraJobSummary,
} from "../bridge/records";

export function summary(id: string, p: Partial<VelmoraJobSummary> = {}): VelmoraJobSummary {
  return {
    schemaVersion: 1, id, filename: `${id}.txt`, format: "txt", sourcePath: null, sourceFilename: `${id}.txt`,
    sourceKind: "file", fileCount: 1, sourceFiles: [], status: "ready", createdAt: "1700000000000",
    updatedAt: "1700000000000", exportedAt: null, lastError: null, targetLang: "zh-CN", segmentCount: 0,
    completedSegments: 0, failedSegments: 0, ...p,
  };
}

// A one-file TXT job whose paragraphs become one segment each.
export function textJob(id: string, paragraphs: string[], p: Partial<VelmoraJobSummary> = {}): VelmoraJobBundle {
  const docId = `document-${id}`;
  const blocks: VelmoraBlock[] = paragraphs.map((text, i) => ({
    id: `${docId}-block-${i + 1}`, fileId: "file-1", type: "paragraph", sourceText: text, translatedText: null,
    shouldTranslate: true, order: i + 1, path: `blocks.${i + 1}`, style: null, status: "pending",
  }));
  const segments: Segment[] = blocks.map((b, i) => ({
    id: `${b.id}-segment-1`, blockId: b.id, fileId: "file-1", order: i + 1, sourceText: b.sourceText,
    translatedText: null, sourceLang: "en", targetLang: "zh-CN", kind: "paragraph", preserveWhitespace: true,
    status: "pending", blockOrder: i + 1, segmentIndexInBlock: 0, error: null, translationHistory: [],
  }));
  return {
    schemaVersion: 1,
    job: summary(id, { segmentCount: segments.length, ...p }),
    document: {
      schemaVersion: 1, id: docId, filename: `${id}.txt`, format: "txt", sourceLang: "en", targetLang: "zh-CN",
      files: [{
        id: "file-1", filename: `${id}.txt`, relativePath: `${id}.txt`, format: "txt", sourceLang: "en",
        targetLang: "zh-CN", translationStatus: "untranslated", segmentCount: segments.length, completedSegments: 0,
        failedSegments: 0, translatingSegments: 0, blockIds: blocks.map((b) => b.id),
      }],
      blocks,
      extractionStatus: "done",
    },
    segments,
    translationFiles: [],
    translationRevisions: [],
  };
}

export function translationFor(bundle: VelmoraJobBundle, entries: Partial<TranslationSegment>[] = []): TranslationFileBundle {
  return {
    translationFile: {
      id: "tr-file-1-zh-cn", sourceFileId: "file-1", targetLang: "zh-CN", status: "untranslated",
      segmentCount: bundle.segments.length, completedSegments: 0, failedSegments: 0, updatedAt: "1700000000000", exportedAt: null,
    },
    segments: bundle.segments.map((s, i) => ({
      sourceSegmentId: s.id, translatedText: null, targetLang: "zh-CN", status: "pending", error: null,
      translationHistory: [], ...(entries[i] ?? {}),
    })),
  };
}
