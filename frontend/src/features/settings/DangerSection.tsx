// The settings page's danger zone: clearing all local data, after a confirmation.
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorNotice } from "../../components/ErrorNotice";
import { useLocalDataReset } from "./useLocalDataReset";

export function DangerSection() {
  const { confirming, setConfirming, busy, report, deleted, error, clearError, clear, restart } = useLocalDataReset();
  return (
    <section className="settings-section danger" aria-labelledby="danger-title">
      <h2 id="danger-title">危险操作</h2>
      <div className="panel">
        <p>
          清除 Velmora 在这台电脑上保存的全部数据：文档与译文、本地模型、PDF
          处理组件、所有设置，以及保存的访问令牌与请求密码。
        </p>
        <button className="button button-danger" onClick={() => setConfirming(true)} disabled={busy}>
          {busy ? "正在清除…" : "清除所有本地数据"}
        </button>
        {report ? (
          <div className="inline-ok" role="status">
            {deleted.length
              ? `已删除：${deleted.join("、")}。`
              : "没有可清除的数据：没有文档、本地模型或 PDF 处理组件。设置已恢复为默认。"}
            {report.runtimeStopError ? ` 停止本地运行时失败：${report.runtimeStopError}` : ""}
            {deleted.length ? (
              <>
                {" "}
                重新启动后生效。
                <button className="button" onClick={restart}>
                  重新启动
                </button>
              </>
            ) : null}
          </div>
        ) : null}
        {error ? <ErrorNotice text={error} onClose={clearError} /> : null}
      </div>
      {confirming ? (
        <ConfirmDialog
          title="清除所有本地数据"
          danger
          confirmLabel="清除"
          message="所有文档、译文、历史版本、本地模型与 PDF 组件都会被删除，所有设置以及保存的访问令牌与请求密码也会清除。此操作无法撤销。"
          onCancel={() => setConfirming(false)}
          onConfirm={() => void clear()}
        />
      ) : null}
    </section>
  );
}
