// The settings page's translation engine: the local runtime or a remote service with its
// address, path, credentials and connection test; the timeout and speed for both.
import { userText } from "../../bridge";
import { onFirstLine } from "../../lib/format";
import { PROVIDERS, type ProviderId } from "../../lib/provider";
import { settingsStore, type SpeedMode } from "../../lib/settingsStore";
import { ErrorNotice } from "../../components/ErrorNotice";
import { RuntimeSetup } from "./RuntimeSetup";
import { useRemoteService } from "./useRemoteService";

const ENGINES = [
  ["local", "本地运行时", "在这台电脑上运行翻译模型，文档不离开本机。"],
  ["remote-api", "远程服务", "把段落发送到你填写地址的翻译服务。"],
] as const;

export function EngineSection() {
  const remote = useRemoteService();
  const { rwkv, provider } = remote;
  return (
    <section className="settings-section" aria-labelledby="engine-title">
      <h2 id="engine-title">翻译引擎</h2>
      {/* Which engine takes the runs is a choice of its own; both engines' settings stay in
          view, so reading one never switches to it. */}
      <div className="engine-choice" role="radiogroup" aria-label="翻译引擎">
        {ENGINES.map(([value, label, hint]) => (
          <label key={value} className={`engine-option${rwkv.providerPreference === value ? " active" : ""}`}>
            <input
              type="radio"
              name="provider-preference"
              value={value}
              checked={rwkv.providerPreference === value}
              onChange={() => settingsStore.patchRwkv({ providerPreference: value })}
            />
            <span>
              <span className="engine-option-label">{label}</span>
              <span className="hint">{hint}</span>
            </span>
          </label>
        ))}
      </div>

      <h3 className="engine-heading">
        本地运行时{rwkv.providerPreference === "local" ? <span className="engine-in-use">正在使用</span> : null}
      </h3>
      <RuntimeSetup />

      <h3 className="engine-heading">
        远程服务{rwkv.providerPreference === "remote-api" ? <span className="engine-in-use">正在使用</span> : null}
      </h3>
      <div className="panel">
        <label className="field">
          <span className="field-label">服务类型</span>
          <select
            className="select"
            value={provider}
            onChange={(e) => remote.chooseProvider(e.target.value as ProviderId)}
          >
            {PROVIDERS.map((p) => (
              <option key={p.id} value={p.id}>
                {p.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">服务地址</span>
          <input
            className="input"
            aria-label="服务地址"
            value={rwkv.baseUrl}
            onChange={(e) => settingsStore.patchRwkv({ baseUrl: e.target.value })}
          />
        </label>
        <label className="field">
          <span className="field-label">接口路径</span>
          <input
            className="input"
            aria-label="接口路径"
            value={rwkv.endpoint}
            disabled={provider !== "rwkv-lightning-contents"}
            onChange={(e) => settingsStore.patchRwkv({ endpoint: e.target.value })}
          />
        </label>
        {provider === "rwkv-lightning-contents" ? (
          <>
            <label className="field">
              <span className="field-label">访问令牌</span>
              <input
                className="input"
                type="password"
                aria-label="访问令牌"
                autoComplete="off"
                value={remote.token}
                onChange={(e) => remote.setToken(e.target.value)}
                onBlur={() => void remote.storeSecrets()}
              />
            </label>
            <label className="field">
              <span className="field-label">请求密码</span>
              <input
                className="input"
                type="password"
                aria-label="请求密码"
                autoComplete="off"
                value={remote.password}
                onChange={(e) => remote.setPassword(e.target.value)}
                onBlur={() => void remote.storeSecrets()}
              />
            </label>
            <p className="hint">
              令牌与密码由程序保存在系统密钥环（或仅本人可读的本地文件）中，不写入网页存储。
              {remote.secretSaved ? " 已保存。" : ""}
            </p>
            {remote.secretError ? <ErrorNotice text={remote.secretError} onClose={remote.clearSecretError} /> : null}
          </>
        ) : null}
        <div className="button-row">
          <button className="button" onClick={() => void remote.runProbe()} disabled={remote.probing}>
            {remote.probing ? "正在测试…" : "测试连接"}
          </button>
        </div>
        {remote.probe ? (
          <div className={remote.probe.ok ? "inline-ok" : "inline-error"} role="status">
            {onFirstLine(
              remote.probe.ok ? remote.probe.message : userText(remote.probe.message),
              `${remote.probe.statusCode !== null ? ` (HTTP ${remote.probe.statusCode})` : ""} · ${remote.probe.latencyMs} ms`,
            )}
          </div>
        ) : null}
        {remote.probeError ? <ErrorNotice text={remote.probeError} onClose={remote.clearProbeError} /> : null}
      </div>

      <div className="panel">
        <label className="field">
          <span className="field-label">超时（毫秒）</span>
          <input
            className="input"
            type="number"
            min={1000}
            step={1000}
            aria-label="超时（毫秒）"
            value={rwkv.timeoutMs}
            onChange={(e) => {
              const n = Number(e.target.value);
              if (Number.isInteger(n) && n >= 0) settingsStore.patchRwkv({ timeoutMs: n });
            }}
          />
        </label>
        <label className="field">
          <span className="field-label">速度模式</span>
          <select
            className="select"
            value={rwkv.mode}
            onChange={(e) => settingsStore.patchRwkv({ mode: e.target.value as SpeedMode })}
          >
            <option value="fast">快速（大批量）</option>
            <option value="balanced">均衡</option>
            <option value="coherent">连贯（小批量）</option>
          </select>
        </label>
      </div>
    </section>
  );
}
