// The sidebar: the job list (newest first) with import, project folder, new blank
// document, the welcome document, rename and delete.
import { useEffect, useState, type KeyboardEvent } from "react";
import { ConfirmDialog, PromptDialog } from "../../components/Dialog";
import { ErrorNotice } from "../../components/ErrorNotice";
import { jobStatusLabel } from "../../components/StatusBadge";
import { formatTime } from "../../lib/format";
import { pushError, pushInfo } from "../../stores/notices";
import { usePdfPageCount, usePdfProgress, usePdfUnreadable } from "../../stores/pdfPageCount";
import {
  continuePdfRun,
  pausePdfRun,
  useActivePdfRunJob,
  usePdfListCounts,
  usePdfRunState,
} from "../../stores/pdfRuns";
import { pauseTextRun, useLiveRunJobIds, useRunOverlays, type RunOverlay } from "../../stores/runStore";
import { selectJob, useSelection } from "../../stores/selectionStore";
import { useUnfinishedRuns } from "../../stores/unfinishedRuns";
import {
  createBlank,
  deleteJobById,
  importByDialog,
  importFolderByDialog,
  openWelcomeDocument,
  refreshJobsQuietly,
  renameJobTo,
  setJobsError,
  useJobs,
} from "../../stores/jobsStore";
import type { VelmoraJobSummary } from "../../bridge/records";

const FORMAT: Record<string, string> = { txt: "TXT", markdown: "MD", pdf: "PDF" };
const LIVE_REFRESH_MS = 1500;

// What a translation's counts say once no run goes on: done, part done, or not started.
function doneLabel(completed: number, total: number): string {
  if (total > 0 && completed >= total) return "已完成";
  return completed > 0 ? "部分完成" : "未翻译";
}

// A text job the core still calls "translating" while no run of this page takes it, or one
// whose run this page started and never saw end, was left so by a run that ended with the
// program. A job the core calls ready says how far its translation got (segments, or a PDF's
// pages; null while they are not read yet).
export function jobStateLabel(
  job: VelmoraJobSummary,
  live: boolean,
  cutOff: boolean,
  done: { completed: number; total: number } | null,
): string {
  if (!live && job.format !== "pdf" && (job.status === "translating" || cutOff)) return "已中断";
  if (job.status === "ready" || job.status === "untranslated") {
    if (!done) return "";
    return doneLabel(done.completed, done.total);
  }
  return jobStatusLabel(job.status);
}

// The counts of a job whose run this page follows: a text run's own (until the list read the
// summary its end stored), a PDF run's pages as its view counts them.
type Followed = Pick<RunOverlay, "state" | "sourceFileId"> & {
  completed: number | null;
  failed: number | null;
  total: number | null;
};

// A run of one file of a project counts for the project beside its other files as stored.
function withProjectFiles(job: VelmoraJobSummary, run: Followed | undefined): Followed | undefined {
  if (!run || job.sourceFiles.length < 2 || !run.sourceFileId || run.total === null) return run;
  const others = job.sourceFiles.filter((f) => f.id !== run.sourceFileId);
  if (others.length === job.sourceFiles.length) return run;
  const sum = (key: "completedSegments" | "failedSegments" | "segmentCount") => others.reduce((n, f) => n + f[key], 0);
  return {
    ...run,
    completed: (run.completed ?? 0) + sum("completedSegments"),
    failed: (run.failed ?? 0) + sum("failedSegments"),
    total: run.total + sum("segmentCount"),
  };
}

function JobMeta({
  job,
  live,
  cutOff,
  run,
}: {
  job: VelmoraJobSummary;
  live: boolean;
  cutOff: boolean;
  run?: Followed;
}) {
  const isPdf = job.format === "pdf";
  const pages = usePdfPageCount(job.id, isPdf, job.targetLang);
  // Read again when the stored job changes and when a run of this page ends.
  const stored = usePdfProgress(
    job.id,
    isPdf && !run,
    job.targetLang,
    `${job.updatedAt}|${job.status}|${run?.state ?? ""}`,
  );
  const completed = run?.completed ?? (isPdf ? stored?.completed : null) ?? job.completedSegments;
  const total = run?.total || (isPdf ? (stored?.total ?? pages ?? 0) : job.segmentCount);
  const failed = run?.failed ?? (isPdf ? (stored?.failed ?? 0) : job.failedSegments);
  const unreadable = usePdfUnreadable(job.id);
  const label =
    run?.state === "translating"
      ? "翻译中"
      : run?.state === "paused"
        ? "已暂停"
        : unreadable && isPdf
          ? "无法打开"
          : run
            ? doneLabel(completed, total)
            : jobStateLabel(job, live, cutOff, isPdf && !stored ? null : { completed, total });
  return (
    <span className="job-meta">
      {label ? <span>{label}</span> : null}
      {isPdf ? (
        <span>{run?.total || stored ? `${completed}/${total} 页` : pages !== null ? `${pages} 页` : "PDF"}</span>
      ) : (
        <span>
          {completed}/{total}
        </span>
      )}
      {failed ? <span>失败 {failed}</span> : null}
      <span className="job-date">{formatTime(job.updatedAt)}</span>
    </span>
  );
}

// A run going on or paused can be paused or continued from the list, whichever document is shown.
function RunTools({ job, run, tabIndex }: { job: VelmoraJobSummary; run?: Followed; tabIndex: number }) {
  const pdf = usePdfRunState(job.id);
  const running = useActivePdfRunJob();
  const otherRun = running !== null && running !== job.id;
  if (job.format === "pdf") {
    const { kind } = pdf.phase;
    if (kind === "starting" || kind === "running" || kind === "pausing")
      return (
        <button
          className="link-button"
          tabIndex={tabIndex}
          aria-label={`暂停 ${job.filename} 的翻译`}
          disabled={kind !== "running"}
          onClick={() => void pausePdfRun(job.id)}
        >
          {kind === "pausing" ? "正在暂停…" : "暂停"}
        </button>
      );
    if (kind === "paused")
      return (
        <button
          className="link-button"
          tabIndex={tabIndex}
          aria-label={`继续翻译 ${job.filename}`}
          disabled={otherRun}
          title={otherRun ? "另一个 PDF 正在翻译，暂停或等它完成后才能继续" : undefined}
          onClick={() => void continuePdfRun(job.id)}
        >
          继续
        </button>
      );
    return null;
  }
  if (run?.state !== "translating") return null;
  return (
    <button
      className="link-button"
      tabIndex={tabIndex}
      aria-label={`暂停 ${job.filename} 的翻译`}
      onClick={() => void pauseTextRun(job.id)}
    >
      暂停
    </button>
  );
}

export function JobList({ onOpen }: { onOpen: () => void }) {
  const { jobs, busy, error, loaded } = useJobs();
  const { activeJobId } = useSelection();
  const unfinishedRuns = useUnfinishedRuns();
  const [renaming, setRenaming] = useState<VelmoraJobSummary | null>(null);
  const [deleting, setDeleting] = useState<VelmoraJobSummary | null>(null);
  const [creating, setCreating] = useState(false);
  const live = useLiveRunJobIds();
  const overlays = useRunOverlays();
  const pdfCounts = usePdfListCounts();
  const followed = (job: VelmoraJobSummary): Followed | undefined => {
    if (job.format !== "pdf") return withProjectFiles(job, overlays[job.id]);
    const c = pdfCounts[job.id];
    // Once the run ended, its counts stand for the job's only in the language it ran in.
    return c && (c.state !== "ended" || c.targetLang === job.targetLang) ? c : undefined;
  };

  // The list follows the runs of this page: status and counts change while they go on.
  useEffect(() => {
    if (live.size === 0) return;
    const timer = window.setInterval(() => void refreshJobsQuietly(), LIVE_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [live.size]);

  // One row of the list is a tab stop (its buttons); the arrow keys, Home and End move between
  // rows, so Tab goes past the list in one step.
  const [stopId, setStopId] = useState<string | null>(null);
  const stop = jobs.some((j) => j.id === stopId)
    ? stopId
    : jobs.some((j) => j.id === activeJobId)
      ? activeJobId
      : (jobs[0]?.id ?? null);
  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    const rows = [...e.currentTarget.querySelectorAll<HTMLElement>(".job-open")];
    const at = rows.findIndex((r) => r.closest("li")?.contains(document.activeElement));
    if (at < 0) return;
    const to =
      e.key === "ArrowDown"
        ? Math.min(rows.length - 1, at + 1)
        : e.key === "ArrowUp"
          ? Math.max(0, at - 1)
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? rows.length - 1
              : null;
    if (to === null) return;
    e.preventDefault();
    rows[to].focus();
  };

  const open = (id: string) => {
    // An import's error is about that import: opening a document moves on from it.
    setJobsError(null);
    selectJob(id);
    onOpen();
  };

  return (
    <nav className="sidebar" aria-label="文档列表">
      <div className="sidebar-actions">
        <button
          className="button button-primary"
          onClick={() => void importByDialog().then((b) => b && onOpen())}
          disabled={!!busy}
        >
          打开文件
        </button>
        <button
          className="button"
          onClick={() => void importFolderByDialog().then((b) => b && onOpen())}
          disabled={!!busy}
        >
          导入文件夹
        </button>
        <button className="button" onClick={() => setCreating(true)} disabled={!!busy}>
          新建空白文档
        </button>
        <button
          className="link-button"
          onClick={() => void openWelcomeDocument().then((b) => b && onOpen())}
          disabled={!!busy}
        >
          打开欢迎文档
        </button>
      </div>
      {busy ? (
        <div className="sidebar-busy" aria-live="polite">
          {busy}
        </div>
      ) : null}
      {error ? <ErrorNotice text={error} onClose={() => setJobsError(null)} /> : null}
      <ul className="job-list" onKeyDown={onListKey}>
        {jobs.map((job) => (
          <li
            key={job.id}
            className={`job${job.id === activeJobId ? " active" : ""}`}
            onFocus={() => setStopId(job.id)}
          >
            <button
              className="job-open"
              tabIndex={job.id === stop ? 0 : -1}
              onClick={() => open(job.id)}
              aria-current={job.id === activeJobId ? "true" : undefined}
            >
              <span className="job-name">
                <span className="format-tag">{FORMAT[job.format] ?? job.format}</span>
                {job.filename}
              </span>
              <JobMeta job={job} live={live.has(job.id)} cutOff={!!unfinishedRuns[job.id]} run={followed(job)} />
            </button>
            {/* Shown on every row, not only on the open one or under the pointer. */}
            <span className="job-run-tool">
              <RunTools job={job} run={followed(job)} tabIndex={job.id === stop ? 0 : -1} />
            </span>
            <span className="job-tools">
              <button
                className="link-button"
                tabIndex={job.id === stop ? 0 : -1}
                aria-label={`重命名 ${job.filename}`}
                onClick={() => setRenaming(job)}
              >
                重命名
              </button>
              <button
                className="link-button danger-link"
                tabIndex={job.id === stop ? 0 : -1}
                aria-label={`删除 ${job.filename}`}
                onClick={() => setDeleting(job)}
              >
                删除
              </button>
            </span>
          </li>
        ))}
      </ul>
      {loaded && jobs.length === 0 && !busy ? (
        <p className="hint sidebar-empty">还没有文档。导入文件，或把文件拖到窗口里。</p>
      ) : null}

      {creating ? (
        <PromptDialog
          title="新建空白文档"
          label="文档名称"
          initial="未命名文档"
          confirmLabel="创建"
          onCancel={() => setCreating(false)}
          onSubmit={(name) => {
            setCreating(false);
            void createBlank(name).then((b) => b && onOpen());
          }}
        />
      ) : null}
      {renaming ? (
        <PromptDialog
          title="重命名文档"
          label="新名称"
          initial={renaming.filename}
          confirmLabel="重命名"
          onCancel={() => setRenaming(null)}
          onSubmit={(name) => {
            const id = renaming.id;
            setRenaming(null);
            void renameJobTo(id, name);
          }}
        />
      ) : null}
      {deleting ? (
        <ConfirmDialog
          title="删除文档"
          danger
          confirmLabel="删除"
          message={
            <>
              <p>确定删除“{deleting.filename}”吗？</p>
              <p className="hint">
                文档会从列表中移除，Velmora
                为它保存的原文副本、译文和历史版本也会删除；你电脑上原来的文件不受影响。此操作无法撤销。
              </p>
            </>
          }
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const id = deleting.id;
            setDeleting(null);
            void deleteJobById(id).then((warning) => {
              if (warning) pushError(warning);
              else if (warning === "") pushInfo("文档已删除。");
            });
          }}
        />
      ) : null}
    </nav>
  );
}
