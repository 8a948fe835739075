// The text document's toolbar: the file (or the job's name), languages, the run's buttons,
// the source's edit, the revisions and the export menu.
import { useEffect, useRef } from "react";
import type { VelmoraSourceFile } from "../../bridge/records";
import { LanguageSelects } from "../../components/LanguageSelects";
import { useFocusBackAfterRun } from "../../components/returnFocus";
import { selectFile } from "../../stores/selectionStore";
import type { DocumentActions } from "./documentActions";
import type { DocumentState } from "./useDocument";

// A file of a project as its selector says it: how far its translation got.
function fileStateText(f: VelmoraSourceFile): string {
  const failed = f.failedSegments ? `，失败 ${f.failedSegments}` : "";
  if (f.segmentCount > 0 && f.completedSegments >= f.segmentCount) return `已完成${failed}`;
  if (f.completedSegments > 0) return `${f.completedSegments}/${f.segmentCount}${failed}`;
  return `未翻译${failed}`;
}

export function DocumentToolbar({
  jobId,
  jobName,
  doc,
  actions,
  file,
  canEditSource,
  canContinue,
  noText,
  revisionCount,
  showRevisions,
  onToggleRevisions,
  exportOpen,
  onExportOpen,
}: {
  jobId: string;
  jobName: string;
  doc: DocumentState;
  actions: DocumentActions;
  file: VelmoraSourceFile;
  canEditSource: boolean;
  canContinue: boolean;
  noText: boolean;
  revisionCount: number;
  showRevisions: boolean;
  onToggleRevisions: () => void;
  exportOpen: boolean;
  onExportOpen: (open: boolean) => void;
}) {
  const { files, selected, translation } = doc;
  const { view: run, pause } = doc.runControl;
  const { runTarget } = actions;
  const locked = run.active || !!doc.busy;
  const exportButton = useRef<HTMLButtonElement>(null);
  const noteStarter = useFocusBackAfterRun(run.active);
  // Escape closes the open menu and gives the focus back to its button.
  useEffect(() => {
    if (!exportOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      onExportOpen(false);
      exportButton.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [exportOpen, onExportOpen]);
  return (
    <div className="toolbar" role="toolbar" aria-label="文档工具栏" onClickCapture={noteStarter}>
      <div className="toolbar-group">
        {files.length > 1 ? (
          <select
            className="select"
            aria-label="文件"
            value={file.id}
            onChange={(e) => selectFile(jobId, e.target.value)}
            disabled={locked}
          >
            {files.map((f) => (
              <option key={f.id} value={f.id}>
                {f.relativePath}（{fileStateText(f)}）
              </option>
            ))}
          </select>
        ) : (
          <span className="toolbar-title" title={jobName} data-testid="document-name">
            {jobName}
          </span>
        )}
        <LanguageSelects
          sourceLang={doc.sourceLang}
          targetLang={doc.targetLang}
          disabled={locked}
          onChange={(s, t) => void actions.changeLanguages(s, t)}
        />
      </div>
      <div className="toolbar-group">
        {run.active ? (
          <button className="button" onClick={() => void pause()} disabled={run.pausing || !run.runId}>
            {run.pausing ? "正在暂停…" : "暂停"}
          </button>
        ) : canContinue ? (
          <button className="button button-primary" onClick={() => void actions.continueRun()} disabled={locked}>
            继续翻译
          </button>
        ) : null}
        <button
          className="button button-primary"
          onClick={actions.translateAll}
          disabled={locked || !runTarget || noText}
        >
          翻译全部
        </button>
        <button
          className="button"
          onClick={() => void actions.translateSelected()}
          disabled={locked || selected.size === 0 || !runTarget}
        >
          翻译所选{selected.size ? `（${selected.size}）` : ""}
        </button>
        <button
          className="button"
          onClick={() => void actions.retranslateAll()}
          disabled={locked || !runTarget || noText}
          title="先保存历史版本，再重新翻译全部段落"
        >
          强制重译
        </button>
        {canEditSource ? (
          <button className="button" onClick={() => doc.setEditingSource(true)} disabled={locked}>
            编辑原文
          </button>
        ) : null}
        <button className="button" onClick={onToggleRevisions} aria-pressed={showRevisions}>
          历史版本{revisionCount ? `（${revisionCount}）` : ""}
        </button>
        <span className="menu-anchor">
          <button
            ref={exportButton}
            className="button"
            onClick={() => onExportOpen(!exportOpen)}
            aria-expanded={exportOpen}
            aria-haspopup="menu"
            disabled={locked || !translation || noText}
          >
            导出
          </button>
          {exportOpen ? (
            <span className="menu" role="menu" aria-label="导出方式">
              <button
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  onExportOpen(false);
                  void actions.exportAs("translation");
                }}
              >
                仅译文
              </button>
              <button
                role="menuitem"
                className="menu-item"
                onClick={() => {
                  onExportOpen(false);
                  void actions.exportAs("bilingual");
                }}
              >
                双语对照
              </button>
            </span>
          ) : null}
        </span>
      </div>
    </div>
  );
}
