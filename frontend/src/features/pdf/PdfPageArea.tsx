// The page navigator with every page's status, and the shown page: its source beside its
// translation, with paging, zoom and the page's own failure.
import { useEffect, useRef } from "react";
import { ErrorNotice } from "../../components/ErrorNotice";
import { languageLabel } from "../../lib/languages";
import { PagePreview } from "./PagePreview";
import { keptEarlierTranslation, STATUS_LABELS, type PageMap, type PageView } from "../../lib/pdfState";
import { ZOOMS, type PageViewer } from "./usePageView";

function translatedPlaceholder(page: PageView): string | null {
  const { status, resultKind } = page;
  if (keptEarlierTranslation(page)) return null;
  if (status === "translated") return resultKind === "no_text" ? "这一页没有可翻译的文本。" : null;
  if (status === "translating") return "正在翻译这一页…";
  if (status === "queued") return "这一页在排队等待翻译。";
  if (status === "failed") return "这一页翻译失败。";
  return "这一页还没有翻译。";
}

export function PdfPageArea({
  jobId,
  targetLang,
  pages,
  pageCount,
  unreadable,
  view,
  runActive,
  onChoosePage,
}: {
  jobId: string;
  targetLang: string;
  pages: PageMap;
  pageCount: number | null;
  unreadable: boolean;
  view: PageViewer;
  runActive: boolean;
  onChoosePage: (pageNumber: number) => void;
}) {
  const { current, go, zoom, setZoom, width, displayWidth } = view;
  const n = pageCount ?? 0;
  const page = pages.get(current);
  // One tab stop for the whole navigator, the current page: the arrow keys page through it,
  // and focus follows the page they turn to.
  const nav = useRef<HTMLElement>(null);
  useEffect(() => {
    const el = nav.current;
    if (!el || !el.contains(document.activeElement)) return;
    el.querySelector<HTMLElement>(`[data-page="${current}"]`)?.focus();
  }, [current]);
  return (
    <div className="pdf-body">
      <nav className="pdf-nav" aria-label="页面" ref={nav}>
        {[...pages.values()].map((p) => (
          <button
            key={p.pageNumber}
            className={`pdf-nav-page pdf-status-${p.status}${p.pageNumber === current ? " pdf-nav-current" : ""}`}
            tabIndex={p.pageNumber === current ? 0 : -1}
            data-page={p.pageNumber}
            onClick={() => go(p.pageNumber)}
            aria-current={p.pageNumber === current ? "page" : undefined}
            title={`第 ${p.pageNumber} 页：${STATUS_LABELS[p.status]}${p.error ? `：${p.error}` : ""}`}
            data-status={p.status}
          >
            <span className="pdf-nav-number">{p.pageNumber}</span>
            <span className="pdf-nav-status">{STATUS_LABELS[p.status]}</span>
          </button>
        ))}
      </nav>
      <div className="pdf-main">
        <div className="pdf-viewbar">
          <button className="button" onClick={() => go(current - 1)} disabled={current <= 1} aria-label="上一页">
            ‹
          </button>
          <span data-testid="pdf-current-page">
            第 {n ? current : 0} / {n} 页
          </span>
          <button className="button" onClick={() => go(current + 1)} disabled={current >= n} aria-label="下一页">
            ›
          </button>
          <select
            className="select"
            aria-label="缩放"
            value={String(zoom)}
            onChange={(e) => setZoom(e.target.value === "fit" ? "fit" : Number(e.target.value))}
          >
            <option value="fit">适合宽度</option>
            {ZOOMS.map((z) => (
              <option key={z} value={String(z)}>
                {Math.round(z * 100)}%
              </option>
            ))}
          </select>
          {page ? (
            <span className={`pdf-page-status pdf-status-${page.status}`}>
              {STATUS_LABELS[page.status]}
              {page.status === "translated" && page.resultKind === "partial" ? "（部分保留原文）" : null}
              {page.status === "translated" && page.resultKind === "no_text" ? "（无文本）" : null}
              {keptEarlierTranslation(page) ? "（保留此前的译文）" : null}
            </span>
          ) : null}
        </div>
        {page?.status === "failed" && page.error ? (
          <ErrorNotice text={`第 ${page.pageNumber} 页翻译失败：${page.error}`}>
            <span className="hint">把这一页填入页码范围后重新翻译。</span>
            <button className="button" onClick={() => onChoosePage(page.pageNumber)} disabled={runActive}>
              只选这一页
            </button>
          </ErrorNotice>
        ) : null}
        <div className="pdf-pages" ref={view.area}>
          {page ? (
            <>
              <PagePreview
                request={{ jobId, kind: "source", pageNumber: current, targetLang, width, renderVersion: 0 }}
                displayWidth={displayWidth}
                label="原文"
              />
              <PagePreview
                request={{
                  jobId,
                  kind: "translated",
                  pageNumber: current,
                  targetLang,
                  width,
                  renderVersion: page.renderVersion,
                }}
                displayWidth={displayWidth}
                label={`译文（${languageLabel(targetLang)}）`}
                placeholder={translatedPlaceholder(page)}
                notice={keptEarlierTranslation(page) ? "重新翻译这一页失败，这里显示的是此前的译文。" : null}
              />
            </>
          ) : (
            <div className="empty-state">
              {pageCount === 0 ? "这个 PDF 没有页面。" : unreadable ? "无法读取这个 PDF 的页面。" : "正在读取页面…"}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
