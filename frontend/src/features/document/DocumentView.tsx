// The open document: the toolbar with languages and translate actions, the progress of a
// run, and the segments beside their translations. A PDF job opens its own view.
import { useCallback, useEffect, useState } from "react";
import { Dialog } from "../../components/Dialog";
import { ErrorNotice } from "../../components/ErrorNotice";
import { useJobs } from "../../stores/jobsStore";
import { languageLabel } from "../../lib/languages";
import { txtSourceText } from "../../lib/segments";
import { dropNotices } from "../../stores/notices";
import { holdTranslationDraft, translationDraft } from "../../stores/translationDrafts";
import { PdfDocumentView } from "../pdf/PdfDocumentView";
import { documentActions, type EditedChoice } from "./documentActions";
import { DocumentRunStatus } from "./DocumentRunStatus";
import { DocumentToolbar } from "./DocumentToolbar";
import { RevisionsPanel } from "./RevisionsPanel";
import { SegmentList } from "./SegmentList";
import { SourceEditor } from "./SourceEditor";
import { useDocument } from "./useDocument";

export function DocumentView({ jobId, reloadKey }: { jobId: string; reloadKey: number }) {
  const doc = useDocument(jobId, reloadKey);
  const [showRevisions, setShowRevisions] = useState(false);
  const [exportOpen, setExportOpen] = useState(false);
  // A run about to take hand-edited translations waits here for the user's word.
  const [askingEdited, setAskingEdited] = useState<{ count: number; answer: (c: EditedChoice) => void } | null>(null);
  const askAboutEdited = useCallback(
    (count: number) => new Promise<EditedChoice>((answer) => setAskingEdited({ count, answer })),
    [],
  );
  const answerEdited = (choice: EditedChoice) => {
    askingEdited?.answer(choice);
    setAskingEdited(null);
  };
  const [draft] = useState(() => translationDraft(jobId));
  const onDraft = useCallback(
    (d: Parameters<typeof holdTranslationDraft>[1]) => holdTranslationDraft(jobId, d),
    [jobId],
  );
  // The document's messages go with it.
  useEffect(() => () => dropNotices(jobId), [jobId]);
  const { jobs } = useJobs();
  const { bundle, file, files, rows, counts, translatable, translation, selected, translationError } = doc;
  const run = doc.runControl.view;

  if (doc.loadError) return <ErrorNotice text={doc.loadError} />;
  if (!bundle || !file) return <div className="empty-state">正在打开文档…</div>;
  // One file: the job's own name, which a rename changes; a project shows its files.
  const jobName = jobs.find((j) => j.id === jobId)?.filename ?? bundle.job.filename;
  if (doc.isPdf)
    return <PdfDocumentView jobId={jobId} bundle={bundle} file={file} jobName={jobName} onBundle={doc.setBundle} />;

  const actions = documentActions(jobId, doc, bundle, file, askAboutEdited);
  const locked = run.active || !!doc.busy;
  const canEditSource = file.format === "txt" && files.length === 1;
  const revisions = bundle.translationRevisions.filter((r) => r.fileId === file.id);
  const canContinue = !run.active && (actions.paused || counts.interrupted > 0);
  const requested = new Set(run.requested);
  const emptiedRows = run.active
    ? 0
    : rows.filter((r) => r.segment && requested.has(r.segment.id) && r.translatedText === null).length;

  return (
    <div className="document">
      <DocumentToolbar
        jobId={jobId}
        jobName={jobName}
        doc={doc}
        actions={actions}
        file={file}
        canEditSource={canEditSource}
        canContinue={canContinue}
        noText={translatable === 0}
        revisionCount={revisions.length}
        showRevisions={showRevisions}
        onToggleRevisions={() => setShowRevisions((v) => !v)}
        exportOpen={exportOpen}
        onExportOpen={setExportOpen}
      />

      <DocumentRunStatus
        runControl={doc.runControl}
        busy={doc.busy}
        paused={actions.paused}
        failedRows={counts.failed}
        emptiedRows={emptiedRows}
        onOpenRevisions={() => setShowRevisions(true)}
        onRetryFailed={actions.retryFailed}
      />
      {translationError ? <ErrorNotice text={translationError} /> : null}

      <div className="document-summary">
        <span>
          {languageLabel(doc.sourceLang)} → {languageLabel(doc.targetLang)}
        </span>
        <span>
          共 {translatable} 段 · 已完成 {counts.done + counts.edited} · 待翻译 {counts.pending} · 翻译中{" "}
          {counts.translating} · 失败 {counts.failed}
          {counts.interrupted ? ` · 已中断 ${counts.interrupted}` : ""}
          {counts.edited ? ` · 已编辑 ${counts.edited}` : ""}
        </span>
        {selected.size ? (
          <button className="link-button" onClick={() => doc.setSelected(new Set())}>
            取消选择
          </button>
        ) : null}
      </div>

      <div className="document-body">
        {doc.editingSource ? (
          <SourceEditor
            initial={txtSourceText(bundle.document, file.id)}
            saving={!!doc.busy}
            onSave={(c) => void actions.saveSource(c)}
            onClose={() => doc.setEditingSource(false)}
          />
        ) : rows.length === 0 && canEditSource ? (
          <div className="empty-state">
            <p>这是一个空白文档。</p>
            <button className="button button-primary" onClick={() => doc.setEditingSource(true)}>
              输入原文
            </button>
          </div>
        ) : (
          <SegmentList
            key={file.id}
            rows={rows}
            selected={selected}
            onToggle={actions.toggle}
            editable={!doc.busy && !!translation}
            onSaveEdit={actions.saveEdit}
            format={file.format}
            runError={run.error}
            draft={draft}
            onDraft={onDraft}
          />
        )}
        {showRevisions ? (
          <RevisionsPanel
            revisions={revisions}
            segments={bundle.segments}
            translations={translation?.segments ?? []}
            targetLang={doc.targetLang}
            format={file.format}
            onRestore={locked || !translation ? undefined : (texts) => void actions.restoreTranslations(texts)}
            onClose={() => setShowRevisions(false)}
          />
        ) : null}
      </div>
      {askingEdited ? (
        <Dialog
          title="覆盖手动修改的译文？"
          onClose={() => answerEdited("cancel")}
          actions={
            <>
              <button className="button" onClick={() => answerEdited("cancel")}>
                取消
              </button>
              <button className="button button-primary" onClick={() => answerEdited("keep")}>
                保留手动修改
              </button>
              <button className="button button-danger" onClick={() => answerEdited("overwrite")}>
                覆盖
              </button>
            </>
          }
        >
          <p>其中有 {askingEdited.count} 段译文是你手动修改的。重新翻译会用新的机器译文替换它们。</p>
          <p className="hint">选择「保留手动修改」只翻译其余段落；选择「覆盖」时，原译文会先保存到「历史版本」。</p>
        </Dialog>
      ) : null}
    </div>
  );
}
