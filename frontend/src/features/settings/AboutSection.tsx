// The settings page's about section: version and updates.
import { ErrorNotice } from "../../components/ErrorNotice";
import { useUpdater } from "./useUpdater";

export function AboutSection() {
  const { version, update, state, error, clearError, installed, check, install, restart } = useUpdater();
  return (
    <section className="settings-section" aria-labelledby="about-title">
      <h2 id="about-title">关于</h2>
      <div className="panel">
        <p>Velmora {version ?? ""}</p>
        <div className="button-row">
          <button className="button" onClick={() => void check()} disabled={!!state}>
            检查更新
          </button>
          {update ? (
            <button className="button button-primary" onClick={() => void install()} disabled={!!state || installed}>
              安装新版本 {String(update.version ?? "")}
            </button>
          ) : null}
          {installed ? (
            <button className="button button-primary" onClick={restart}>
              重新启动
            </button>
          ) : null}
        </div>
        {update === null ? <p className="hint">已是最新版本。</p> : null}
        {installed ? <p className="hint">更新已安装，重新启动后生效。</p> : null}
        {state ? (
          <p className="hint" aria-live="polite">
            {state}
          </p>
        ) : null}
        {error ? <ErrorNotice text={error} onClose={clearError} /> : null}
      </div>
    </section>
  );
}
