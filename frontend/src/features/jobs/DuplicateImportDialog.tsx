// Asked when a file already in the document list is imported again.
import { Dialog } from "../../components/Dialog";
import { useDuplicateImport } from "../../stores/jobsStore";

export function DuplicateImportDialog() {
  const ask = useDuplicateImport();
  if (!ask) return null;
  return (
    <Dialog
      title="这个文件已经导入过"
      onClose={() => ask.answer("cancel")}
      actions={
        <>
          <button className="button" onClick={() => ask.answer("cancel")}>
            取消
          </button>
          <button className="button" onClick={() => ask.answer("both")}>
            再导入一份
          </button>
          <button className="button button-primary" onClick={() => ask.answer("open")}>
            打开已有的文档
          </button>
        </>
      }
    >
      <p>“{ask.job.filename}”已经在文档列表中，它的译文和修改都在那里。</p>
      <p className="hint">再导入一份会新建一个同名文档，从头开始翻译；两份互不影响。</p>
    </Dialog>
  );
}
