// The open document: the toolbar with languages and translate actions, the progress of a
// run, and the segments beside their translations.
import { useCallback, useEffect, useMemo, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { TranslationFileBundle, TranslationSegment, VelmoraJobBundle, VelmoraSourceFile } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { ProgressBar } from "../../components/ProgressBar";
import { exportFileName, exportFormat, type ExportKind } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { AUTO_SOURCE, LANGUAGES, languageLabel } from "../../lib/languages";
import { pushError, pushInfo } from "../../lib/notices";
import { buildRows, runnableSegmentIds, segmentsWithTranslations, statusCounts, txtSourceText } from "../../lib/segments";
import { refreshJobs, updateSummary, useJobs } from "../../lib/jobsStore";
import { rememberLanguages, selectFile, selectTranslationFile, useSelection } from "../../lib/selectionStore";
import { settingsStore, useSettings } from "../../lib/settingsStore";
import { useUnfinishedRuns } from "../../lib/unfinishedRuns";
import { PdfDocumentView } from "../pdf/PdfDocumentView";
import { RevisionsPanel } from "./RevisionsPanel";
import { SegmentList } from "./SegmentList";
import { SourceEditor } from "./SourceEditor";
import { useTranslationRun } from "./useTranslationRun";

function defaultFile(bundle: VelmoraJobBundle): VelmoraSourceFile {
  const d = bundle.document;
  return {
    id: "file-1",
    filename: d.filename,
    relativePath: d.filename,
    format: d.format,
    sourceLang: d.sourceLang,
    targetLang: d.targetLang,
    translationStatus: "untranslated",
    segmentCount: 0,
    completedSegments: 0,
    failedSegments: 0,
    translatingSegments: 0,
    blockIds: d.blocks.map((b) => b.id),
  };
}

export function DocumentView({ jobId, reloadKey }: { jobId: string; reloadKey: number }) {
  const settings = useSettings();
  const selection = useSelection();
  const unfinishedRuns = useUnfinishedRuns();
  const [bundle, setBundle] = useState<VelmoraJobBundle | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [translation, setTranslation] = useState<TranslationFileBundle | null>(null);
  const [translationError, setTranslationError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editingSource, setEditingSource] = useState(false);
  const [busy, setBusy] = useState<string | null>(null);
  const [showRevisions, setShowRevisions] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  const { jobs } = useJobs();

  const reloadJob = useCallback(async () => {
    try {
      const b = await api.loadJob(jobId);
      setBundle(b);
      setLoadError(null);
      updateSummary(b.job);
      return b;
    } catch (e) {
      setLoadError(errorText(e));
      return null;
    }
  }, [jobId]);

  useEffect(() => {
    setBundle(null);
    setTranslation(null);
    setSelected(new Set());
    setEditingSource(false);
    void reloadJob();
  }, [jobId, reloadKey, reloadJob]);

  const files = bundle ? (bundle.document.files.length ? bundle.document.files : [defaultFile(bundle)]) : [];
  const activeFileId = selection.activeFileIdByJobId[jobId];
  const file = files.find((f) => f.id === activeFileId) ?? files[0] ?? null;
  const sourceLang = file ? (file.sourceLang ?? bundle!.document.sourceLang) : null;
  const targetLang = file ? (file.targetLang ?? bundle!.document.targetLang) : settings.defaultTargetLang;
  const isPdf = bundle?.document.format === "pdf";

  // The translation file of the open file and target language, created on first use.
  useEffect(() => {
    if (!bundle || !file || isPdf) return;
    let stale = false;
    setTranslationError(null);
    api.ensureTranslationFile(jobId, file.id, targetLang).then(
      (t) => {
        if (stale) return;
        setTranslation(t);
        selectTranslationFile(jobId, file.id, t.translationFile.id);
      },
      (e) => !stale && setTranslationError(errorText(e)),
    );
    return () => {
      stale = true;
    };
  }, [bundle, file?.id, targetLang, jobId, isPdf]);

  const { view: run, start, pause, clearError } = useTranslationRun(jobId, async () => {
    const tr = translation?.translationFile.id;
    if (tr) {
      try {
        setTranslation(await api.loadTranslationFile(jobId, tr));
      } catch (e) {
        setTranslationError(errorText(e));
      }
    }
    await reloadJob();
    void refreshJobs();
  });

  const liveTranslations: TranslationSegment[] =
    run.active && run.snapshot?.segments && run.translationFileId === translation?.translationFile.id
      ? run.snapshot.segments
      : (translation?.segments ?? []);

  const liveIds = useMemo(() => new Set(run.active ? run.requested : []), [run.active, run.requested]);
  const unfinished = unfinishedRuns[jobId];
  const cutOffIds = useMemo(
    () => new Set(!run.active && unfinished && unfinished.translationFileId === translation?.translationFile.id ? unfinished.segmentIds : []),
    [run.active, unfinished, translation?.translationFile.id],
  );
  const rows = useMemo(
    () => (bundle && file ? buildRows(bundle.document, bundle.segments, liveTranslations, file.id, liveIds, cutOffIds) : []),
    [bundle, file?.id, liveTranslations, liveIds, cutOffIds],
  );
  const counts = statusCounts(rows);
  const translatable = rows.filter((r) => r.segment && r.status !== "skipped").length;

  if (loadError) return <ErrorNotice text={loadError} />;
  if (!bundle || !file) return <div className="empty-state">正在打开文档…</div>;
  if (isPdf) return <PdfDocumentView jobId={jobId} bundle={bundle} file={file} jobName={jobs.find((j) => j.id === jobId)?.filename ?? bundle.job.filename} onBundle={setBundle} />;

  const runTarget = translation
    ? { jobId, translationFileId: translation.translationFile.id, sourceLang, targetLang }
    : null;
  const locked = run.active || !!busy;
  const paused = !run.active && run.snapshot?.state === "cancelled";

  const keepRevision = async (reason: "file-retranslation" | "selection-retranslation", scope: string[] | null) => {
    setBusy("正在保存历史版本…");
    try {
      await api.saveSegments(jobId, segmentsWithTranslations(bundle.segments, translation?.segments ?? [], file.id));
      setBundle(await api.createRevision(jobId, file.id, reason, scope));
      return true;
    } catch (e) {
      pushError(errorText(e));
      return false;
    } finally {
      setBusy(null);
    }
  };

  const translateAll = () => {
    const ids = runnableSegmentIds(rows, false);
    if (ids.length === 0) return pushInfo("没有需要翻译的段落。");
    if (runTarget) void start(runTarget, ids);
  };

  const translateSelected = async () => {
    const chosen = rows.filter((r) => r.segment && selected.has(r.segment.id) && r.status !== "skipped");
    if (chosen.length === 0 || !runTarget) return;
    if (chosen.some((r) => r.status === "done" || r.status === "edited")) {
      const blocks = [...new Set(chosen.map((r) => r.blockId))];
      if (!(await keepRevision("selection-retranslation", blocks))) return;
      return void start(runTarget, chosen.map((r) => r.segment!.id), false, true);
    }
    void start(runTarget, chosen.map((r) => r.segment!.id));
  };

  const retranslateAll = async () => {
    const ids = runnableSegmentIds(rows, true);
    if (ids.length === 0 || !runTarget) return pushInfo("没有需要翻译的段落。");
    if (!(await keepRevision("file-retranslation", null))) return;
    void start(runTarget, ids, false, true);
  };

  // Continue: what a paused run left, or everything not finished (interrupted, failed,
  // pending) when the run that took it is gone.
  const continueRun = () => {
    const left = paused ? new Set(run.requested) : null;
    const ids = runnableSegmentIds(rows, false).filter((id) => !left || left.has(id));
    if (ids.length === 0) return pushInfo("没有剩余的段落。");
    if (runTarget) void start(runTarget, ids);
  };

  const changeLanguages = async (nextSource: string | null, nextTarget: string) => {
    setBusy("正在更改语言…");
    try {
      const b = await api.updateFileLanguages(jobId, file.id, nextSource, nextTarget);
      setBundle(b);
      updateSummary(b.job);
      rememberLanguages(jobId, { sourceLang: nextSource, targetLang: nextTarget });
    } catch (e) {
      pushError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const saveEdit = async (segmentId: string, text: string) => {
    if (!translation) return false;
    const segments = translation.segments.map((s) =>
      s.sourceSegmentId === segmentId ? { ...s, translatedText: text, status: "edited", error: null } : s,
    );
    try {
      setTranslation(await api.saveTranslationSegments(jobId, translation.translationFile.id, segments, [segmentId]));
      void reloadJob();
      return true;
    } catch (e) {
      pushError(errorText(e));
      return false;
    }
  };

  const saveSource = async (contents: string) => {
    setBusy("正在保存原文…");
    try {
      const b = await api.updateTxtSource(jobId, file.id, contents);
      setBundle(b);
      updateSummary(b.job);
      setEditingSource(false);
      setSelected(new Set());
    } catch (e) {
      pushError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const exportAs = async (kind: ExportKind) => {
    if (!translation) return;
    setBusy("正在选择导出位置…");
    try {
      const path = await api.pickExportPath(exportFileName(file.relativePath, file.format, targetLang, kind), exportFormat(file.format));
      if (!path) return;
      setBusy("正在导出…");
      const result = await api.exportTranslationFile(jobId, translation.translationFile.id, kind, path);
      updateSummary(result.job);
      pushInfo(exportNotice(result.targetPath, result.bytesWritten));
    } catch (e) {
      pushError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const toggle = (id: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const canEditSource = file.format === "txt" && files.length === 1;
  const showProgress = run.active || paused || (run.snapshot && run.snapshot.state !== "completed");
  // Segments an ended re-translation left without text: their earlier text is in the revision.
  const lostByRun = !run.active && run.replacing && run.snapshot ? run.counts.failed + run.counts.remaining : 0;
  const revisions = bundle.translationRevisions.filter((r) => r.fileId === file.id);
  const canContinue = !run.active && (paused || counts.interrupted > 0);
  const noText = translatable === 0;
  // One file: the job's own name, which a rename changes; a project shows its files.
  const jobName = jobs.find((j) => j.id === jobId)?.filename ?? bundle.job.filename;
  const goSettings = () => {
    window.location.hash = "#/settings";
  };

  return (
    <div className="document">
      <div className="toolbar" role="toolbar" aria-label="文档工具栏">
        <div className="toolbar-group">
          {files.length > 1 ? (
            <select className="select" aria-label="文件" value={file.id} onChange={(e) => selectFile(jobId, e.target.value)} disabled={locked}>
              {files.map((f) => (
                <option key={f.id} value={f.id}>
                  {f.relativePath}
                </option>
              ))}
            </select>
          ) : (
            <span className="toolbar-title" title={jobName} data-testid="document-name">
              {jobName}
            </span>
          )}
          <select
            className="select"
            aria-label="源语言"
            value={sourceLang ?? AUTO_SOURCE}
            disabled={locked || isPdf}
            onChange={(e) => void changeLanguages(e.target.value === AUTO_SOURCE ? null : e.target.value, targetLang)}
          >
            <option value={AUTO_SOURCE}>自动检测</option>
            {withCurrent(sourceLang).map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
          <span aria-hidden="true">→</span>
          <select
            className="select"
            aria-label="目标语言"
            value={targetLang}
            disabled={locked || isPdf}
            onChange={(e) => void changeLanguages(sourceLang, e.target.value)}
          >
            {withCurrent(targetLang).map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </div>
        <div className="toolbar-group">
          {run.active ? (
            <button className="button" onClick={() => void pause()} disabled={run.pausing || !run.runId}>
              {run.pausing ? "正在暂停…" : "暂停"}
            </button>
          ) : canContinue ? (
            <button className="button button-primary" onClick={continueRun} disabled={locked}>
              继续翻译
            </button>
          ) : null}
          <button className="button button-primary" onClick={translateAll} disabled={locked || !runTarget || isPdf || noText}>
            翻译全部
          </button>
          <button className="button" onClick={() => void translateSelected()} disabled={locked || selected.size === 0 || !runTarget}>
            翻译所选{selected.size ? `（${selected.size}）` : ""}
          </button>
          <button className="button" onClick={() => void retranslateAll()} disabled={locked || !runTarget || noText} title="先保存历史版本，再重新翻译全部段落">
            强制重译
          </button>
          {canEditSource ? (
            <button className="button" onClick={() => setEditingSource(true)} disabled={locked}>
              编辑原文
            </button>
          ) : null}
          <button className="button" onClick={() => setShowRevisions((v) => !v)} aria-pressed={showRevisions}>
            历史版本{revisions.length ? `（${revisions.length}）` : ""}
          </button>
          <span className="menu-anchor">
            <button
              className="button"
              onClick={() => setExportOpen((v) => !v)}
              aria-expanded={exportOpen}
              aria-haspopup="menu"
              disabled={locked || !translation || noText}
            >
              导出
            </button>
            {exportOpen ? (
              <span className="menu" role="menu" aria-label="导出方式">
                <button role="menuitem" className="menu-item" onClick={() => { setExportOpen(false); void exportAs("translation"); }}>
                  仅译文
                </button>
                <button role="menuitem" className="menu-item" onClick={() => { setExportOpen(false); void exportAs("bilingual"); }}>
                  双语对照
                </button>
              </span>
            ) : null}
          </span>
        </div>
      </div>

      {showProgress || busy || run.error ? (
        <div className={`run-status${run.error ? " run-failed" : ""}`} aria-live="polite">
          {showProgress ? (
            <>
              <ProgressBar percent={run.counts.donePercent} failedPercent={run.counts.failedPercent} label="翻译进度" />
              <span className="run-counts">
                {run.active ? "本次已翻译" : "已完成"} {run.counts.completed} / {run.counts.total} 段
                {run.counts.failed ? `，失败 ${run.counts.failed} 段` : ""}
              </span>
            </>
          ) : null}
          {run.error ? (
            <span className="run-error" role="alert">
              <span className="inline-error-text">{run.error}</span>
              <button className="icon-button" aria-label="关闭错误" onClick={clearError}>
                ×
              </button>
            </span>
          ) : (
            <span className="run-phase">{busy ?? run.phase}</span>
          )}
          {lostByRun ? (
            <span className="run-note">
              未能重新翻译的 {lostByRun} 段现在没有译文（重新翻译会先清除原译文），原译文保存在「历史版本」中，可在那里找回。
            </span>
          ) : null}
        </div>
      ) : null}
      {run.blocked ? (
        <ErrorNotice text={run.blocked.text} onClose={clearError}>
          {run.blocked.steps.includes("install") ? (
            <button className="button button-primary" onClick={goSettings}>
              安装本地运行时
            </button>
          ) : null}
          {run.blocked.steps.includes("start") ? (
            <button className="button button-primary" onClick={() => void start(run.blocked!.target, run.blocked!.ids, true, run.blocked!.replacing)}>
              启动并翻译
            </button>
          ) : null}
          {run.blocked.steps.includes("remote") ? (
            <button
              className="button"
              onClick={() => {
                settingsStore.patchRwkv({ providerPreference: "remote-api" });
                goSettings();
              }}
            >
              改用远程服务
            </button>
          ) : null}
        </ErrorNotice>
      ) : null}
      {translationError ? <ErrorNotice text={translationError} /> : null}

      <div className="document-summary">
        <span>{languageLabel(sourceLang)} → {languageLabel(targetLang)}</span>
        <span>
          共 {translatable} 段 · 已完成 {counts.done + counts.edited} · 待翻译 {counts.pending} · 翻译中 {counts.translating} · 失败 {counts.failed}
          {counts.interrupted ? ` · 已中断 ${counts.interrupted}` : ""}
          {counts.edited ? ` · 已编辑 ${counts.edited}` : ""}
        </span>
        {selected.size ? (
          <button className="link-button" onClick={() => setSelected(new Set())}>
            取消选择
          </button>
        ) : null}
      </div>

      <div className="document-body">
        {isPdf ? (
          <div className="empty-state">PDF 文档的逐页翻译与预览暂未在此界面提供。</div>
        ) : editingSource ? (
          <SourceEditor initial={txtSourceText(bundle.document, file.id)} saving={!!busy} onSave={(c) => void saveSource(c)} onClose={() => setEditingSource(false)} />
        ) : rows.length === 0 && canEditSource ? (
          <div className="empty-state">
            <p>这是一个空白文档。</p>
            <button className="button button-primary" onClick={() => setEditingSource(true)}>
              输入原文
            </button>
          </div>
        ) : (
          <SegmentList
            rows={rows}
            selected={selected}
            onToggle={toggle}
            editable={!locked && !!translation}
            onSaveEdit={saveEdit}
            format={file.format}
            runError={run.error}
          />
        )}
        {showRevisions ? <RevisionsPanel revisions={revisions} segments={bundle.segments} translations={translation?.segments ?? []} onClose={() => setShowRevisions(false)} /> : null}
      </div>
    </div>
  );
}

export function exportNotice(path: string, bytes: number): string {
  return `已导出到 ${path}（${formatBytes(bytes)}）。`;
}

function withCurrent(code: string | null) {
  if (!code || LANGUAGES.some((l) => l.code === code)) return LANGUAGES;
  return [...LANGUAGES, { code, label: code }];
}
