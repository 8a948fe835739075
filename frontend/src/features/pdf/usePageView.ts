// Which page the PDF view shows and how wide: paging by buttons and keys, the zoom, and the
// fit to width, where each of the two columns takes half of the preview area.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { previewWidth } from "../../lib/pdfState";

export type Zoom = "fit" | number;
export const ZOOMS: number[] = [0.5, 0.75, 1, 1.25, 1.5];
// The CSS width of a page at 100 %.
const BASE_WIDTH = 600;

export function usePageView(jobId: string, targetLang: string, n: number, pageCount: number | null) {
  const [current, setCurrent] = useState(1);
  const [zoom, setZoom] = useState<Zoom>("fit");

  useEffect(() => {
    setCurrent(1);
  }, [jobId, targetLang]);

  const go = useCallback((page: number) => setCurrent(() => Math.min(Math.max(1, page), Math.max(1, n))), [n]);

  // Keyboard paging, unless the keys go to a field, or to another list that took them (the
  // document list moves its own focus with them).
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "SELECT" || t.tagName === "TEXTAREA" || t.isContentEditable))
        return;
      if (t?.closest?.(".sidebar, [role='dialog'], [role='menu']")) return;
      if (e.altKey || e.ctrlKey || e.metaKey) return;
      const step: Record<string, (p: number) => number> = {
        ArrowRight: (p) => p + 1,
        ArrowDown: (p) => p + 1,
        PageDown: (p) => p + 1,
        ArrowLeft: (p) => p - 1,
        ArrowUp: (p) => p - 1,
        PageUp: (p) => p - 1,
        Home: () => 1,
        End: () => n,
      };
      const f = step[e.key];
      if (!f) return;
      e.preventDefault();
      setCurrent((p) => Math.min(Math.max(1, f(p)), Math.max(1, n)));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [n]);

  const area = useRef<HTMLDivElement>(null);
  const [areaWidth, setAreaWidth] = useState(0);
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setAreaWidth(el.clientWidth);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [pageCount]);
  const columnWidth = Math.max(240, Math.floor(((areaWidth || 2 * BASE_WIDTH + 48) - 48) / 2));
  const displayWidth = zoom === "fit" ? columnWidth : Math.round(BASE_WIDTH * zoom);
  const width = previewWidth(displayWidth, typeof window === "undefined" ? 1 : window.devicePixelRatio || 1);

  return { current, go, zoom, setZoom, area, displayWidth, width };
}

export type PageViewer = ReturnType<typeof usePageView>;
