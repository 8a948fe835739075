import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../bridge/commands", () => ({
  renderPdfSourcePage: vi.fn(),
  renderPdfTranslatedPage: vi.fn(),
}));

import * as api from "../../bridge/commands";
import {
  cachedDecodedBytes,
  cachedPreview,
  DECODED_BUDGET_BYTES,
  decodedSize,
  forgetPreviews,
  loadPreview,
} from "./previewCache";

// The first 24 bytes of a PNG: signature, then the IHDR chunk's length, type, width, height.
function pngOf(width: number, height: number): Uint8Array {
  const png = new Uint8Array(33);
  png.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
  const view = new DataView(png.buffer);
  view.setUint32(16, width);
  view.setUint32(20, height);
  return png;
}

const request = (pageNumber: number) => ({
  jobId: "j",
  kind: "source" as const,
  pageNumber,
  targetLang: "zh-CN",
  width: 1240,
  renderVersion: 0,
});

describe("preview cache", () => {
  let made = 0;
  const revoked: string[] = [];
  beforeEach(() => {
    made = 0;
    revoked.length = 0;
    URL.createObjectURL = vi.fn(() => `blob:page-${++made}`);
    URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
    vi.mocked(api.renderPdfSourcePage).mockImplementation(async () => pngOf(1240, 1754));
  });
  afterEach(() => forgetPreviews());

  it("reads the decoded size from the PNG header", () => {
    expect(decodedSize(pngOf(1240, 1754), 1240)).toBe(1240 * 1754 * 4);
    expect(decodedSize(new Uint8Array(8), 100)).toBe(100 * 141 * 4);
  });

  // Thirty-six pages of a manual at 1240 px held 48 decoded pages (some 420 MB).
  it("keeps the newest pages within its budget of decoded bytes and revokes the rest", async () => {
    for (let page = 1; page <= 36; page++) await loadPreview(request(page));
    const perPage = 1240 * 1754 * 4;
    const kept = Math.floor(DECODED_BUDGET_BYTES / perPage);
    expect(cachedDecodedBytes()).toBe(kept * perPage);
    expect(revoked).toEqual(Array.from({ length: 36 - kept }, (_, i) => `blob:page-${i + 1}`));
    expect(cachedPreview(request(36))).toBe("blob:page-36");
    expect(cachedPreview(request(1))).toBeNull();
    // A page seen again moves to the newest end and is not asked for twice.
    await loadPreview(request(36 - kept + 1));
    await loadPreview(request(37));
    expect(cachedPreview(request(36 - kept + 1))).not.toBeNull();
    expect(api.renderPdfSourcePage).toHaveBeenCalledTimes(37);
  });

  it("keeps a single page larger than the budget", async () => {
    vi.mocked(api.renderPdfSourcePage).mockImplementation(async () => pngOf(6000, 8000));
    await loadPreview(request(1));
    await loadPreview(request(2));
    expect(cachedPreview(request(2))).toBe("blob:page-2");
    expect(cachedPreview(request(1))).toBeNull();
    expect(revoked).toEqual(["blob:page-1"]);
  });
});
