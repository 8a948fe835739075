// The settings page: translation engine, PDF engine pack, downloads, appearance, about and
// the clearing of all local data.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import { subscribe } from "../../bridge/subscribe";
import type { LocalDataResetReport, RwkvApiResult } from "../../bridge/records";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorNotice } from "../../components/ErrorNotice";
import { formatBytes } from "../../lib/format";
import { LANGUAGES } from "../../lib/languages";
import { BATCH_CHAT_ENDPOINT, LLAMA_CPP_ENDPOINT, PROVIDERS, providerFromEndpoint, type ProviderId } from "../../lib/provider";
import { jobsStore } from "../../lib/jobsStore";
import { PdfPackSetup } from "./PdfPackSetup";
import { RuntimeSetup } from "./RuntimeSetup";
import { saveSecrets, secretsLoadError } from "./secrets";
import { selectionStore } from "../../lib/selectionStore";
import { DEFAULT_RWKV_ENDPOINT, settingsStore, useSettings, type SpeedMode, type ThemeMode } from "../../lib/settingsStore";
import { unfinishedRunsStore } from "../../lib/unfinishedRuns";
import { updateErrorText } from "./updateCheck";

export function SettingsPage({ onBack }: { onBack: () => void }) {
  return (
    <div className="settings">
      <div className="settings-head">
        <button className="button" onClick={onBack}>
          ← 返回文档
        </button>
        <h1>设置</h1>
      </div>
      <EngineSection />
      <PdfPackSection />
      <GeneralSection />
      <AppearanceSection />
      <AboutSection />
      <DangerSection />
    </div>
  );
}

function EngineSection() {
  const settings = useSettings();
  const rwkv = settings.rwkv;
  const provider = providerFromEndpoint(rwkv.endpoint);
  const [token, setToken] = useState(rwkv.internalToken);
  const [password, setPassword] = useState(rwkv.bodyPassword);
  const [secretError, setSecretError] = useState<string | null>(secretsLoadError());
  const [secretSaved, setSecretSaved] = useState(false);
  const [probe, setProbe] = useState<RwkvApiResult | null>(null);
  const [probeError, setProbeError] = useState<string | null>(null);
  const [probing, setProbing] = useState(false);

  useEffect(() => {
    setToken(rwkv.internalToken);
    setPassword(rwkv.bodyPassword);
  }, [rwkv.internalToken, rwkv.bodyPassword]);

  const chooseProvider = (id: ProviderId) => {
    const endpoint = id === "llama-cpp-chat-completions" ? LLAMA_CPP_ENDPOINT : id === "rwkv-mobile-batch-chat" ? BATCH_CHAT_ENDPOINT : DEFAULT_RWKV_ENDPOINT;
    settingsStore.patchRwkv({ endpoint });
  };

  const storeSecrets = async () => {
    if (token === rwkv.internalToken && password === rwkv.bodyPassword) return;
    setSecretSaved(false);
    const error = await saveSecrets(token, password);
    setSecretError(error);
    setSecretSaved(!error);
  };

  const runProbe = async () => {
    setProbing(true);
    setProbe(null);
    setProbeError(null);
    try {
      const base = rwkv.baseUrl.trim();
      const result =
        provider === "llama-cpp-chat-completions"
          ? await api.probeLlamaCpp(base, rwkv.timeoutMs, null, null)
          : provider === "rwkv-mobile-batch-chat"
            ? await api.probeBatchChat(base, rwkv.timeoutMs, null, null)
            : await api.probeRwkvApi(base, { endpoint: rwkv.endpoint, internalToken: token, bodyPassword: password }, rwkv.timeoutMs);
      setProbe(result);
    } catch (e) {
      setProbeError(errorText(e));
    } finally {
      setProbing(false);
    }
  };

  return (
    <section className="settings-section" aria-labelledby="engine-title">
      <h2 id="engine-title">翻译引擎</h2>
      <div className="segmented" role="radiogroup" aria-label="翻译引擎">
        {(
          [
            ["local", "本地运行时"],
            ["remote-api", "远程服务"],
          ] as const
        ).map(([value, label]) => (
          <label key={value} className={`segmented-item${rwkv.providerPreference === value ? " active" : ""}`}>
            <input
              type="radio"
              name="provider-preference"
              value={value}
              checked={rwkv.providerPreference === value}
              onChange={() => settingsStore.patchRwkv({ providerPreference: value })}
            />
            {label}
          </label>
        ))}
      </div>

      {rwkv.providerPreference === "local" ? (
        <RuntimeSetup />
      ) : (
        <div className="panel">
          <label className="field">
            <span className="field-label">服务类型</span>
            <select className="select" value={provider} onChange={(e) => chooseProvider(e.target.value as ProviderId)}>
              {PROVIDERS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <label className="field">
            <span className="field-label">服务地址</span>
            <input className="input" aria-label="服务地址" value={rwkv.baseUrl} onChange={(e) => settingsStore.patchRwkv({ baseUrl: e.target.value })} />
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
                <input className="input" type="password" aria-label="访问令牌" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} onBlur={() => void storeSecrets()} />
              </label>
              <label className="field">
                <span className="field-label">请求密码</span>
                <input className="input" type="password" aria-label="请求密码" autoComplete="off" value={password} onChange={(e) => setPassword(e.target.value)} onBlur={() => void storeSecrets()} />
              </label>
              <p className="hint">令牌与密码由程序保存在系统密钥环（或仅本人可读的本地文件）中，不写入网页存储。{secretSaved ? " 已保存。" : ""}</p>
              {secretError ? <ErrorNotice text={secretError} onClose={() => setSecretError(null)} /> : null}
            </>
          ) : null}
          <div className="button-row">
            <button className="button" onClick={() => void runProbe()} disabled={probing}>
              {probing ? "正在测试…" : "测试连接"}
            </button>
          </div>
          {probe ? (
            <div className={probe.ok ? "inline-ok" : "inline-error"} role="status">
              {probe.message}
              {probe.statusCode !== null ? ` (HTTP ${probe.statusCode})` : ""} · {probe.latencyMs} ms
            </div>
          ) : null}
          {probeError ? <ErrorNotice text={probeError} onClose={() => setProbeError(null)} /> : null}
        </div>
      )}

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
          <select className="select" value={rwkv.mode} onChange={(e) => settingsStore.patchRwkv({ mode: e.target.value as SpeedMode })}>
            <option value="fast">快速（大批量）</option>
            <option value="balanced">均衡</option>
            <option value="coherent">连贯（小批量）</option>
          </select>
        </label>
      </div>
    </section>
  );
}

function PdfPackSection() {
  return (
    <section className="settings-section" aria-labelledby="pdf-title">
      <h2 id="pdf-title">PDF 处理组件</h2>
      <PdfPackSetup />
    </section>
  );
}

function GeneralSection() {
  const settings = useSettings();
  return (
    <section className="settings-section" aria-labelledby="general-title">
      <h2 id="general-title">下载与语言</h2>
      <div className="panel">
        <label className="field">
          <span className="field-label">下载代理</span>
          <input
            className="input"
            aria-label="下载代理"
            placeholder="例如 http://127.0.0.1:7890（留空则不使用）"
            value={settings.downloadProxy.url}
            onChange={(e) => settingsStore.update((s) => ({ ...s, downloadProxy: { url: e.target.value } }))}
          />
        </label>
        <label className="field">
          <span className="field-label">新文档的目标语言</span>
          <select
            className="select"
            value={settings.defaultTargetLang}
            onChange={(e) => settingsStore.update((s) => ({ ...s, defaultTargetLang: e.target.value }))}
          >
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </label>
      </div>
    </section>
  );
}

function AppearanceSection() {
  const { themeMode } = useSettings();
  const options: [ThemeMode, string][] = [
    ["light", "浅色"],
    ["dark", "深色"],
    ["system", "跟随系统"],
  ];
  return (
    <section className="settings-section" aria-labelledby="appearance-title">
      <h2 id="appearance-title">外观</h2>
      <div className="segmented" role="radiogroup" aria-label="外观">
        {options.map(([value, label]) => (
          <label key={value} className={`segmented-item${themeMode === value ? " active" : ""}`}>
            <input type="radio" name="theme" value={value} checked={themeMode === value} onChange={() => settingsStore.update((s) => ({ ...s, themeMode: value }))} />
            {label}
          </label>
        ))}
      </div>
    </section>
  );
}

function AboutSection() {
  const settings = useSettings();
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<Record<string, unknown> | null | undefined>(undefined);
  const [state, setState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    api.appVersion().then(setVersion, (e) => setError(errorText(e)));
  }, []);

  const check = async () => {
    setState("正在检查更新…");
    setError(null);
    try {
      setUpdate(await api.updaterCheck(settings.downloadProxy.url));
    } catch (e) {
      setError(updateErrorText(e));
    } finally {
      setState(null);
    }
  };

  const install = async () => {
    if (!update) return;
    setState("正在下载并安装更新…");
    setError(null);
    let received = 0;
    let total: number | null = null;
    const unlisten = await subscribe(EVENTS.updaterProgress, (p) => {
      if (p.event === "Started") total = p.data?.contentLength ? Number(p.data.contentLength) : null;
      else if (p.event === "Progress") received += p.data?.chunkLength ?? 0;
      if (p.event === "Finished") setState("正在安装更新…");
      else setState(`正在下载更新… ${formatBytes(received)}${total ? ` / ${formatBytes(total)}` : ""}`);
    }).catch(() => () => {});
    try {
      await api.updaterDownloadAndInstall(typeof update.rid === "number" ? { rid: update.rid } : {});
      setInstalled(true);
    } catch (e) {
      setError(updateErrorText(e));
    } finally {
      unlisten();
      setState(null);
    }
  };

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
            <button className="button button-primary" onClick={() => void api.processRestart().catch((e) => setError(errorText(e)))}>
              重新启动
            </button>
          ) : null}
        </div>
        {update === null ? <p className="hint">已是最新版本。</p> : null}
        {installed ? <p className="hint">更新已安装，重新启动后生效。</p> : null}
        {state ? <p className="hint" aria-live="polite">{state}</p> : null}
        {error ? <ErrorNotice text={error} onClose={() => setError(null)} /> : null}
      </div>
    </section>
  );
}

function DangerSection() {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<LocalDataResetReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  const clear = async () => {
    setConfirming(false);
    setBusy(true);
    setError(null);
    try {
      const r = await api.clearLocalData();
      settingsStore.reset();
      selectionStore.reset();
      unfinishedRunsStore.reset();
      jobsStore.reset();
      setReport(r);
      // The token and body password were part of the settings the reset clears.
      const secretError = await saveSecrets("", "");
      if (secretError) setError(secretError);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const deleted = report?.items.filter((i) => i.deleted).map((i) => i.label) ?? [];
  return (
    <section className="settings-section danger" aria-labelledby="danger-title">
      <h2 id="danger-title">危险操作</h2>
      <div className="panel">
        <p>清除本机保存的全部数据：文档与缓存、本地模型、PDF 处理组件和初始设置状态。</p>
        <button className="button button-danger" onClick={() => setConfirming(true)} disabled={busy}>
          {busy ? "正在清除…" : "清除所有本地数据"}
        </button>
        {report ? (
          <div className="inline-ok" role="status">
            {deleted.length ? `已删除：${deleted.join("、")}。` : "没有需要删除的数据。"}
            {report.runtimeStopError ? ` 停止本地运行时失败：${report.runtimeStopError}` : ""} 重新启动后生效。
            <button className="button" onClick={() => void api.processRestart().catch((e) => setError(errorText(e)))}>
              重新启动
            </button>
          </div>
        ) : null}
        {error ? <ErrorNotice text={error} onClose={() => setError(null)} /> : null}
      </div>
      {confirming ? (
        <ConfirmDialog
          title="清除所有本地数据"
          danger
          confirmLabel="清除"
          message="所有文档、译文、历史版本、本地模型与 PDF 组件都会被删除，此操作无法撤销。"
          onCancel={() => setConfirming(false)}
          onConfirm={() => void clear()}
        />
      ) : null}
    </section>
  );
}
