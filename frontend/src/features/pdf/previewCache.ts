// The page's own copies of page previews: object URLs of the PNG bytes the core answers,
// keyed by job, kind, page, language, width and render version. A request already on its
// way is shared. What weighs is the page once drawn (a 1240 px page is some 9 MB decoded),
// so the cache keeps the newest pages that fit in a budget of decoded bytes and lets the
// oldest go: their object URLs are revoked, so the page can free their images.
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

export const DECODED_BUDGET_BYTES = 64 * 1024 * 1024;

interface Entry {
  url: string;
  bytes: number;
}

const ready = new Map<string, Entry>();
const pending = new Map<string, Promise<string>>();
let readyBytes = 0;

export function previewKey(r: PreviewRequest): string {
  return [
    r.jobId,
    r.kind,
    r.pageNumber,
    r.kind === "translated" ? r.targetLang : "",
    r.width,
    r.kind === "translated" ? r.renderVersion : 0,
  ].join("|");
}

// Width x height x 4 from the PNG's header; an unreadable header counts as an A4 page of
// the asked width.
export function decodedSize(png: Uint8Array, width: number): number {
  const ihdr = png.length >= 24 && String.fromCharCode(png[12], png[13], png[14], png[15]) === "IHDR";
  if (ihdr) {
    const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
    return view.getUint32(16) * view.getUint32(20) * 4;
  }
  return width * Math.round(width * Math.SQRT2) * 4;
}

export function cachedPreview(r: PreviewRequest): string | null {
  return ready.get(previewKey(r))?.url ?? null;
}

// The newest entry always stays, however large, so a shown page is never dropped at once.
function trim() {
  while (readyBytes > DECODED_BUDGET_BYTES && ready.size > 1) {
    const [oldest, entry] = ready.entries().next().value as [string, Entry];
    ready.delete(oldest);
    readyBytes -= entry.bytes;
    URL.revokeObjectURL(entry.url);
  }
}

export function loadPreview(r: PreviewRequest): Promise<string> {
  const key = previewKey(r);
  const hit = ready.get(key);
  if (hit) {
    ready.delete(key);
    ready.set(key, hit);
    return Promise.resolve(hit.url);
  }
  let p = pending.get(key);
  if (!p) {
    const bytes =
      r.kind === "source"
        ? api.renderPdfSourcePage(r.jobId, r.pageNumber - 1, r.width)
        : api.renderPdfTranslatedPage(r.jobId, r.pageNumber, r.targetLang, r.width);
    p = bytes
      .then((b) => {
        const png = b instanceof Uint8Array ? b : new Uint8Array(b);
        const url = URL.createObjectURL(new Blob([png as BlobPart], { type: "image/png" }));
        const entry = { url, bytes: decodedSize(png, r.width) };
        ready.set(key, entry);
        readyBytes += entry.bytes;
        trim();
        return url;
      })
      .finally(() => pending.delete(key));
    pending.set(key, p);
  }
  return p;
}

// The decoded bytes the cache holds now (for tests).
export function cachedDecodedBytes(): number {
  return readyBytes;
}

export function forgetPreviews() {
  for (const entry of ready.values()) URL.revokeObjectURL(entry.url);
  ready.clear();
  pending.clear();
  readyBytes = 0;
}
