// A remote translation service's fields, as the settings page and the onboarding window show
// them: the kind of server, its address (an example only as a placeholder), the token and
// password where the kind needs them, the path under an advanced fold, and the connection
// test in place.
import { useEffect, useRef } from "react";
import { PROVIDERS, type ProviderId } from "../../lib/provider";
import { settingsStore } from "../../stores/settingsStore";
import { ErrorNotice } from "../../components/ErrorNotice";
import type { useRemoteService } from "./useRemoteService";

export const ADDRESS_EXAMPLE = "例如 http://127.0.0.1:8000";

export function RemoteServiceFields({ remote }: { remote: ReturnType<typeof useRemoteService> }) {
  const { rwkv, provider } = remote;
  const noAddress = rwkv.baseUrl.trim() === "";
  // The test's answer comes into view under its button, in a small window too.
  const result = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (remote.probe) result.current?.scrollIntoView?.({ block: "nearest" });
  }, [remote.probe]);
  return (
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
          placeholder={ADDRESS_EXAMPLE}
          value={rwkv.baseUrl}
          onChange={(e) => settingsStore.patchRwkv({ baseUrl: e.target.value })}
        />
      </label>
      {provider === "rwkv-lightning-contents" ? (
        <>
          <SecretField label="访问令牌" value={remote.token} onChange={remote.setToken} onLeave={remote.storeSecrets} />
          <SecretField
            label="请求密码"
            value={remote.password}
            onChange={remote.setPassword}
            onLeave={remote.storeSecrets}
          />
          <p className="hint">
            令牌与密码由程序保存在系统密钥环（或只有你能读取的本地文件）中。
            {remote.secretSaved ? " 已保存。" : ""}
          </p>
          {remote.secretError ? <ErrorNotice text={remote.secretError} onClose={remote.clearSecretError} /> : null}
          <details className="advanced">
            <summary>高级</summary>
            <label className="field">
              <span className="field-label">接口路径</span>
              <input
                className="input"
                aria-label="接口路径"
                value={rwkv.endpoint}
                onChange={(e) => settingsStore.patchRwkv({ endpoint: e.target.value })}
              />
            </label>
            <p className="hint">服务的说明里写了其他路径时才需要更改。</p>
          </details>
        </>
      ) : null}
      <div className="button-row">
        <button
          className="button"
          onClick={() => void remote.runProbe()}
          disabled={remote.probing || noAddress}
          title={noAddress ? "请先填写服务地址" : undefined}
        >
          {remote.probing ? "正在测试…" : "测试连接"}
        </button>
      </div>
      {remote.probe ? (
        remote.probe.ok ? (
          <div className="inline-ok" role="status" ref={result}>
            连接成功。
          </div>
        ) : (
          <ErrorNotice text={remote.probe.message} onClose={remote.clearProbe} reveal />
        )
      ) : null}
      {remote.probeError ? <ErrorNotice text={remote.probeError} onClose={remote.clearProbeError} reveal /> : null}
    </div>
  );
}

// A secret typed in place: never shown, saved by the core when the field is left.
function SecretField(props: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  onLeave: () => Promise<void>;
}) {
  return (
    <label className="field">
      <span className="field-label">{props.label}</span>
      <input
        className="input"
        type="password"
        aria-label={props.label}
        autoComplete="off"
        placeholder="服务要求时填写"
        value={props.value}
        onChange={(e) => props.onChange(e.target.value)}
        onBlur={() => void props.onLeave()}
      />
    </label>
  );
}
