// The view's own tasks beside its run: the export of the translated PDF, the repair of the
// job and a change of languages. While one goes on `busy` says what it does, and the view
// starts nothing else.
import { useState } from "react";
import { errorText } from "../../bridge";
import * as api from "../../bridge/commands";
import { exportFileName } from "../../lib/exportName";
import { formatBytes } from "../../lib/format";
import { untranslatedExportNote } from "../../lib/pdfState";
import { updateSummary } from "../../stores/jobsStore";
import { pushInfo } from "../../stores/notices";
import { clearPdfProblem, setPdfRunProblem } from "../../stores/pdfRuns";
import { rememberLanguages } from "../../stores/selectionStore";
import type { PdfPages } from "./usePdfPages";
import type { PdfRunTarget } from "./usePdfRun";

export function usePdfTasks(target: PdfRunTarget, pages: PdfPages) {
  const { jobId, targetLang } = target;
  const [busy, setBusy] = useState<string | null>(null);

  const exportPdf = async () => {
    clearPdfProblem(jobId);
    setBusy("正在选择导出位置…");
    try {
      const path = await api.pickExportPath(
        exportFileName(target.relativePath, "pdf", targetLang, "translation"),
        "pdf",
      );
      if (!path) return;
      setBusy("正在导出译文 PDF…");
      const result = await api.exportTranslatedPdf(jobId, targetLang, path);
      updateSummary(result.job);
      // The core says what the file holds (a translation, or only the source's pages); the
      // pages it took from the source are named after it.
      const translatedFile = !result.message || result.message.startsWith("翻译后 PDF 已导出");
      const note = translatedFile ? untranslatedExportNote(pages.pages) : "";
      pushInfo(
        `${result.message || "译文 PDF 已导出。"}${note}文件在 ${result.targetPath}（${formatBytes(result.bytesWritten)}）。`,
      );
    } catch (e) {
      setPdfRunProblem(jobId, {
        text: errorText(e),
        next: "换一个导出位置，或确认页面已翻译后再导出。",
        actions: [],
      });
    } finally {
      setBusy(null);
    }
  };

  const repair = async () => {
    setBusy("正在修复项目…");
    try {
      await pages.repairAndReload(pages.snapshotProblem?.text ?? null);
    } finally {
      setBusy(null);
    }
  };

  const changeLanguages = async (nextSource: string | null, nextTarget: string) => {
    setBusy("正在更改语言…");
    try {
      const b = await api.updateFileLanguages(jobId, target.fileId, nextSource, nextTarget);
      target.onBundle(b);
      updateSummary(b.job);
      rememberLanguages(jobId, { sourceLang: nextSource, targetLang: nextTarget });
    } catch (e) {
      setPdfRunProblem(jobId, { text: errorText(e), next: "语言没有更改，可以再试一次。", actions: [] });
    } finally {
      setBusy(null);
    }
  };

  return { busy, setBusy, exportPdf, repair, changeLanguages };
}
