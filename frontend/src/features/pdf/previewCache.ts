// The page's own copies of page previews: object URLs of the PNG bytes the core answers,
// keyed by job, kind, page, language, width and render version. A request already on its
// way is shared; the oldest copies are let go once the cache is full.
import * as api from "../../bridge/commands";

export type PreviewKind = "source" | "translated";

export interface PreviewRequest {
  jobId: string;
  kind: PreviewKind;
  pageNumber: number;
  targetLang: string;
  width: number;
  renderVersion: number;
}

const LIMIT = 48;
const ready = new Map<string, string>();
const pending = new Map<string, Promise<string>>();

export function previewKey(r: PreviewRequest): string {
  return [r.jobId, r.kind, r.pageNumber, r.kind === "translated" ? r.targetLang : "", r.width, r.kind === "translated" ? r.renderVersion : 0].join("|");
}

export function cachedPreview(r: PreviewRequest): string | null {
  return ready.get(previewKey(r)) ?? null;
}

export function loadPreview(r: PreviewRequest): Promise<string> {
  const key = previewKey(r);
  const hit = ready.get(key);
  if (hit) {
    ready.delete(key);
    ready.set(key, hit);
    return Promise.resolve(hit);
  }
  let p = pending.get(key);
  if (!p) {
    const bytes =
      r.kind === "source"
        ? api.renderPdfSourcePage(r.jobId, r.pageNumber - 1, r.width)
        : api.renderPdfTranslatedPage(r.jobId, r.pageNumber, r.targetLang, r.width);
    p = bytes
      .then((b) => {
        const url = URL.createObjectURL(new Blob([b as BlobPart], { type: "image/png" }));
        ready.set(key, url);
        while (ready.size > LIMIT) {
          const [oldest, oldUrl] = ready.entries().next().value as [string, string];
          ready.delete(oldest);
          URL.revokeObjectURL(oldUrl);
        }
        return url;
      })
      .finally(() => pending.delete(key));
    pending.set(key, p);
  }
  return p;
}

export function forgetPreviews() {
  for (const url of ready.values()) URL.revokeObjectURL(url);
  ready.clear();
  pending.clear();
}
