// What the text document's buttons do: runs over all, the chosen or every segment again (a
// revision is kept first when finished text would be replaced), continue, languages, a
// translation's edit, the source's edit and the exports.
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { VelmoraJobBundle, VelmoraSourceFile } from "../../bridge/records";
import { exportFileName, exportFormat, type ExportKind } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { refreshJobsQuietly, updateSummary } from "../../stores/jobsStore";
import { dropNotices, pushError, pushInfo } from "../../stores/notices";
import { exportBlocker, runnableSegmentIds, segmentsWithTranslations, type DocumentRow } from "../../lib/segments";
import { rememberLanguages } from "../../stores/selectionStore";
import type { DocumentState } from "./useDocument";

export function exportNotice(path: string, bytes: number): string {
  return `已导出到 ${path}（${formatBytes(bytes)}）。`;
}

// What a run over hand-edited translations does with them: "overwrite" takes them too, "keep"
// leaves them out, "cancel" starts nothing.
export type EditedChoice = "overwrite" | "keep" | "cancel";
export type AskAboutEdited = (editedCount: number) => Promise<EditedChoice>;

export function documentActions(
  jobId: string,
  doc: DocumentState,
  bundle: VelmoraJobBundle,
  file: VelmoraSourceFile,
  askAboutEdited: AskAboutEdited,
) {
  const { translation, rows, selected, setBusy, setBundle } = doc;
  const { view: run, start } = doc.runControl;
  const runTarget = translation
    ? {
        jobId,
        translationFileId: translation.translationFile.id,
        sourceLang: doc.sourceLang,
        targetLang: doc.targetLang,
      }
    : null;
  const paused = !run.active && run.snapshot?.state === "cancelled";

  const keepRevision = async (reason: "file-retranslation" | "selection-retranslation", scope: string[] | null) => {
    setBusy("正在保存历史版本…");
    try {
      await api.saveSegments(jobId, segmentsWithTranslations(bundle.segments, translation?.segments ?? [], file.id));
      setBundle(await api.createRevision(jobId, file.id, reason, scope));
      return true;
    } catch (e) {
      pushError(errorText(e), jobId);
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

  // The rows a re-translation takes, once the user said what becomes of the hand-edited ones
  // among them; null when the user cancelled.
  const withEditedChoice = async (chosen: DocumentRow[]) => {
    const edited = chosen.filter((r) => r.status === "edited").length;
    if (edited === 0) return chosen;
    const choice = await askAboutEdited(edited);
    if (choice === "cancel") return null;
    return choice === "keep" ? chosen.filter((r) => r.status !== "edited") : chosen;
  };

  const translateSelected = async () => {
    const picked = rows.filter((r) => r.segment && selected.has(r.segment.id) && r.status !== "skipped");
    if (picked.length === 0 || !runTarget) return;
    const chosen = await withEditedChoice(picked);
    if (!chosen) return;
    if (chosen.length === 0) return pushInfo("没有需要翻译的段落。");
    const ids = chosen.map((r) => r.segment!.id);
    if (chosen.some((r) => r.status === "done" || r.status === "edited")) {
      const blocks = [...new Set(chosen.map((r) => r.blockId))];
      if (!(await keepRevision("selection-retranslation", blocks))) return;
      return void start(runTarget, ids, false, true);
    }
    void start(runTarget, ids);
  };

  const retranslateAll = async () => {
    if (!runTarget) return;
    const all = rows.filter((r) => r.segment && r.status !== "skipped");
    if (all.length === 0) return pushInfo("没有需要翻译的段落。");
    const chosen = await withEditedChoice(all);
    if (!chosen) return;
    if (chosen.length === 0) return pushInfo("没有需要翻译的段落。");
    if (!(await keepRevision("file-retranslation", null))) return;
    void start(
      runTarget,
      chosen.map((r) => r.segment!.id),
      false,
      true,
    );
  };

  // Continue: what a paused run left, or everything not finished (interrupted, failed,
  // pending) when the run that took it is gone. A paused re-translation goes on over what it
  // had not redone yet, the earlier translations it kept among them.
  const continueRun = async () => {
    if (!runTarget) return;
    if (paused && run.replacing) {
      const redone = new Set(run.snapshot?.completedSegmentIds ?? []);
      const left = new Set(run.requested.filter((id) => !redone.has(id)));
      const chosen = await withEditedChoice(
        rows.filter((r) => r.segment && left.has(r.segment.id) && r.status !== "skipped"),
      );
      if (!chosen) return;
      if (chosen.length === 0) return pushInfo("没有剩余的段落。");
      return void start(
        runTarget,
        chosen.map((r) => r.segment!.id),
        false,
        true,
      );
    }
    const left = paused ? new Set(run.requested) : null;
    const ids = runnableSegmentIds(rows, false).filter((id) => !left || left.has(id));
    if (ids.length === 0) return pushInfo("没有剩余的段落。");
    void start(runTarget, ids);
  };

  // A run over just the segments that failed, as the list shows them now.
  const retryFailed = () => {
    const ids = rows.filter((r) => r.segment && r.status === "failed").map((r) => r.segment!.id);
    if (ids.length === 0) return pushInfo("没有失败的段落。");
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
      pushError(errorText(e), jobId);
    } finally {
      setBusy(null);
    }
  };

  const saveEdit = async (segmentId: string, text: string) => {
    if (!translation) return false;
    // Only the edited entry travels: the core takes the changed ids into the entries it holds.
    const segments = translation.segments
      .filter((s) => s.sourceSegmentId === segmentId)
      .map((s) => ({ ...s, translatedText: text, status: "edited", error: null }));
    try {
      const saved = await api.saveTranslationSegments(jobId, translation.translationFile.id, segments, [segmentId]);
      doc.setTranslation(saved);
      if (doc.runControl.view.active) doc.noteRunEdits(saved.segments.filter((s) => s.sourceSegmentId === segmentId));
      // The list's counts follow; the job's own files are as they were.
      void refreshJobsQuietly();
      return true;
    } catch (e) {
      pushError(errorText(e), jobId);
      return false;
    }
  };

  // Saved translations put back from a revision, through the same save as an edit.
  const restoreTranslations = async (texts: { segmentId: string; text: string }[]) => {
    if (!translation || texts.length === 0) return;
    const byId = new Map(texts.map((t) => [t.segmentId, t.text]));
    const segments = translation.segments
      .filter((s) => byId.has(s.sourceSegmentId))
      .map((s) => ({ ...s, translatedText: byId.get(s.sourceSegmentId)!, status: "done", error: null }));
    setBusy("正在恢复原译文…");
    try {
      doc.setTranslation(
        await api.saveTranslationSegments(jobId, translation.translationFile.id, segments, [...byId.keys()]),
      );
      void refreshJobsQuietly();
      pushInfo(`已恢复 ${byId.size} 段原译文。`);
    } catch (e) {
      pushError(errorText(e), jobId);
    } finally {
      setBusy(null);
    }
  };

  const saveSource = async (contents: string) => {
    setBusy("正在保存原文…");
    try {
      const b = await api.updateTxtSource(jobId, file.id, contents);
      setBundle(b);
      updateSummary(b.job);
      doc.setEditingSource(false);
      doc.setSelected(new Set());
    } catch (e) {
      pushError(errorText(e), jobId);
    } finally {
      setBusy(null);
    }
  };

  const exportAs = async (kind: ExportKind) => {
    if (!translation) return;
    const owner = `${jobId}:export`;
    dropNotices(owner);
    // Said before the save dialog: a path asked for in vain wastes the user's time.
    const blocker = exportBlocker(translation.segments);
    if (blocker) {
      pushError(blocker, owner);
      return;
    }
    setBusy("正在选择导出位置…");
    try {
      const path = await api.pickExportPath(
        exportFileName(file.relativePath, file.format, doc.targetLang, kind),
        exportFormat(file.format),
      );
      if (!path) return;
      setBusy("正在导出…");
      const result = await api.exportTranslationFile(jobId, translation.translationFile.id, kind, path);
      updateSummary(result.job);
      pushInfo(exportNotice(result.targetPath, result.bytesWritten), owner);
    } catch (e) {
      pushError(errorText(e), owner);
    } finally {
      setBusy(null);
    }
  };

  const toggle = (id: string) =>
    doc.setSelected((s) => {
      const next = new Set(s);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  return {
    runTarget,
    paused,
    translateAll,
    translateSelected,
    retranslateAll,
    continueRun,
    retryFailed,
    changeLanguages,
    saveEdit,
    restoreTranslations,
    saveSource,
    exportAs,
    toggle,
  };
}

export type DocumentActions = ReturnType<typeof documentActions>;
