// The local managed runtime, as the onboarding step and the settings page show it: its
// status, the profile this machine can run, the install plan with sizes, installation from
// the internet or from local files (with progress, source and cancel), start, stop, probe and
// the log of a failed start. Every failure is said with what to do next.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type { ManagedRwkvLogsSummary, ManagedRwkvRuntimeStatus } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { InstallProgressView } from "../../components/InstallProgressView";
import { emptySource, SourceFields, sourceOptions, type SourceValue } from "../../components/SourceFields";
import {
  asksForSource,
  installFailureAdvice,
  isInstalling,
  offeredProfile,
  planLines,
  runtimeAdvice,
  runtimeStateLabel,
} from "../../lib/runtime";
import { settingsStore, useSettings } from "./settingsStore";
import { useInstallProgress } from "./useInstallProgress";

export const switchToRemoteService = () => {
  settingsStore.patchRwkv({ providerPreference: "remote-api" });
  window.location.hash = "#/settings";
};

const REMOTE_CHOSEN = "已改用远程翻译服务。完成初始设置后，在设置中填写服务地址即可翻译。";

const textOrNull = (text: string) => (text.trim() ? text.trim() : null);

export function RuntimeSetup({ onInstalled }: { onInstalled?: () => void }) {
  const settings = useSettings();
  const [status, setStatus] = useState<ManagedRwkvRuntimeStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [logs, setLogs] = useState<ManagedRwkvLogsSummary | null>(null);
  const [progress] = useInstallProgress(EVENTS.rwkvInstallProgress, "get_managed_rwkv_install_progress");
  const [showSources, setShowSources] = useState(false);
  const [remoteChosen, setRemoteChosen] = useState(false);
  // In the onboarding window there is no settings page to go to: the choice is kept and said.
  const chooseRemote = () => {
    if (onInstalled) {
      settingsStore.patchRwkv({ providerPreference: "remote-api" });
      setRemoteChosen(true);
    } else {
      switchToRemoteService();
    }
  };
  const [pack, setPack] = useState<SourceValue>(emptySource);
  const [model, setModel] = useState<SourceValue>(emptySource);

  const chosenId = settings.rwkv.managedRuntimeProfileId;
  const refresh = useCallback(async () => {
    try {
      const s = await api.getRuntimeStatus(chosenId);
      setStatus(s);
      setStatusError(null);
    } catch (e) {
      setStatusError(errorText(e));
    }
  }, [chosenId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const entry = status ? offeredProfile(status, chosenId) : null;
  const profileId = entry?.profile.id ?? null;
  const installing = isInstalling(progress) || busy === "install";

  // A failed start shows the runtime's own log.
  useEffect(() => {
    if (entry?.state !== "failed" || !profileId) return;
    api.getRuntimeLogsSummary(profileId).then(setLogs, () => setLogs(null));
  }, [entry?.state, profileId]);

  const act = async (label: string, work: () => Promise<string | null>) => {
    setBusy(label);
    setError(null);
    setNote(null);
    try {
      setNote(await work());
    } catch (e) {
      const text = errorText(e);
      setError(label === "install" ? installFailureAdvice(text) : text);
      if (label === "install" && asksForSource(text)) setShowSources(true);
    } finally {
      setBusy(null);
      void refresh();
    }
  };

  const install = () =>
    act("install", async () => {
      const p = sourceOptions(pack);
      const m = sourceOptions(model);
      const r = await api.installRuntime({
        profileId,
        repair: false,
        proxyUrl: textOrNull(settings.downloadProxy.url),
        runtimePackPath: p.location,
        runtimePackSha256: p.sha256,
        runtimePackSizeBytes: p.sizeBytes,
        modelPath: m.location,
        modelSha256: m.sha256,
        modelSizeBytes: m.sizeBytes,
      });
      settingsStore.patchRwkv({ providerPreference: "local", managedRuntimeProfileId: profileId });
      onInstalled?.();
      return r.message;
    });

  const start = () =>
    act("start", async () => {
      const r = await api.startRuntime(profileId);
      setLogs(null);
      return `${r.message}（${r.baseUrl}）`;
    });
  const stop = () => act("stop", async () => await api.stopRuntime(profileId));
  const probe = () =>
    act("probe", async () => {
      const r = await api.probeRuntime(profileId);
      return `${r.message}${r.statusCode !== null ? `（HTTP ${r.statusCode}，${r.latencyMs} ms）` : ""}`;
    });
  const withActions = (message: string, actions: string[] | undefined) =>
    [message, ...(actions ?? []).map((a) => `· ${a}`)].join("\n");
  const diagnose = () =>
    act("diagnose", async () => {
      const r = await api.diagnoseConnectivity(profileId);
      return withActions(r.message, r.recommendedActions);
    });
  const repair = () =>
    act("repair", async () => {
      const r = await api.repairConnectivity(profileId);
      return withActions(r.message, r.ok ? [] : r.diagnostics?.recommendedActions);
    });
  const showLogs = () =>
    act("logs", async () => {
      const r = await api.getRuntimeLogsSummary(profileId);
      setLogs(r);
      return r.message;
    });

  const pick = async (open: () => Promise<string | null>, set: (path: string) => void) => {
    try {
      const path = await open();
      if (path) set(path);
    } catch (e) {
      setError(errorText(e));
    }
  };

  if (statusError && !status) {
    return (
      <div className="panel runtime-setup">
        <ErrorNotice text={statusError}>
          <button className="button" onClick={() => void refresh()}>
            重试
          </button>
          <button className="button" onClick={chooseRemote} disabled={remoteChosen}>
            改用远程服务
          </button>
        </ErrorNotice>
        {remoteChosen ? <p className="inline-ok">{REMOTE_CHOSEN}</p> : null}
      </div>
    );
  }
  if (!status) return <div className="panel runtime-setup hint">正在检查本地运行时…</div>;

  const advice = runtimeAdvice(entry);
  const lines = entry ? planLines(entry) : [];
  const toFetch = entry && entry.state === "not-installed";
  const running = entry?.state === "ready" || entry?.state === "starting";
  const candidates = (status.profileStatuses ?? []).filter((e) => e.state !== "unsupported");

  return (
    <div className="panel runtime-setup">
      <div className="field-row">
        <span className="field-label">状态</span>
        <span data-testid="runtime-state">
          {entry ? runtimeStateLabel(entry.state) : runtimeStateLabel(status.state)}
          {entry?.process.baseUrl && running ? `（${entry.process.baseUrl}）` : ""}
        </span>
      </div>
      <p className="hint">{advice.text}</p>
      {candidates.length > 1 ? (
        <label className="field">
          <span className="field-label">运行时方案</span>
          <select
            className="select"
            value={profileId ?? ""}
            disabled={installing || !!busy}
            onChange={(e) => settingsStore.patchRwkv({ managedRuntimeProfileId: e.target.value || null })}
          >
            {candidates.map((c) => (
              <option key={c.profile.id} value={c.profile.id}>
                {c.profile.runtimeLabel} · {c.profile.hardwareRequirement}
              </option>
            ))}
          </select>
        </label>
      ) : entry ? (
        <div className="field-row">
          <span className="field-label">运行时方案</span>
          <span>
            {entry.profile.runtimeLabel} · {entry.profile.hardwareRequirement}
          </span>
        </div>
      ) : null}
      {lines.length ? (
        <ul className="plan" aria-label="安装计划">
          {lines.map((l) => (
            <li key={l.kind} className={l.present ? "plan-present" : "plan-missing"}>
              <span>{l.label}</span>
              <span className="hint">{l.present ? `已就绪 · ${l.sizeText}` : `需要下载 · ${l.sizeText}`}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {progress && progress.phase !== "idle" ? <InstallProgressView progress={progress} label="运行时安装进度" /> : null}

      {toFetch ? (
        <>
          <button className="link-button" aria-expanded={showSources} onClick={() => setShowSources((v) => !v)}>
            {showSources ? "收起本地文件与自定义来源" : "使用本地文件或自定义来源…"}
          </button>
          {showSources ? (
            <div className="sources">
              <p className="hint">
                这台电脑的运行时程序包与模型没有内置的下载地址和校验值时，可以选择已下载的文件，或填写下载地址与 SHA-256。
              </p>
              <SourceFields
                title="运行时程序包"
                name="运行时程序包"
                locationLabel="运行时程序包路径"
                value={pack}
                onChange={setPack}
                onPick={() => void pick(api.dialogOpenRuntimePack, (location) => setPack((v) => ({ ...v, location })))}
                shaPlaceholder="SHA-256（可选）"
              />
              <SourceFields
                title="翻译模型（文件或 http(s) 地址）"
                name="模型"
                locationLabel="模型文件或地址"
                value={model}
                onChange={setModel}
                onPick={() => void pick(api.dialogOpenModelFile, (location) => setModel((v) => ({ ...v, location })))}
                shaPlaceholder="SHA-256"
              />
            </div>
          ) : null}
        </>
      ) : null}

      <div className="button-row">
        {toFetch ? (
          <button className="button button-primary" disabled={installing || !!busy} onClick={() => void install()}>
            {installing ? "正在安装…" : "安装本地运行时"}
          </button>
        ) : null}
        {installing ? (
          <button
            className="button"
            onClick={() => void api.cancelRuntimeInstall().then((r) => setNote(r.message), (e) => setError(errorText(e)))}
          >
            取消安装
          </button>
        ) : null}
        {entry && entry.state !== "not-installed" && entry.state !== "unsupported" ? (
          <>
            {running ? (
              <button className="button" disabled={!!busy} onClick={() => void stop()}>
                {busy === "stop" ? "正在停止…" : "停止"}
              </button>
            ) : (
              <button className="button button-primary" disabled={!!busy} onClick={() => void start()}>
                {busy === "start" ? "正在启动…" : "启动"}
              </button>
            )}
            <button className="button" disabled={!!busy} onClick={() => void probe()}>
              {busy === "probe" ? "正在测试…" : "测试连接"}
            </button>
            <button className="button" disabled={!!busy} onClick={() => void showLogs()}>
              查看日志
            </button>
            <button className="button" disabled={!!busy} onClick={() => void diagnose()}>
              {busy === "diagnose" ? "正在诊断…" : "连接诊断"}
            </button>
            <button className="button" disabled={!!busy} onClick={() => void repair()}>
              {busy === "repair" ? "正在修复…" : "修复连接"}
            </button>
          </>
        ) : null}
        {advice.steps.includes("remote") ? (
          <button className="button" onClick={chooseRemote} disabled={remoteChosen}>
            改用远程服务
          </button>
        ) : null}
      </div>
      {remoteChosen ? <p className="inline-ok">{REMOTE_CHOSEN}</p> : null}
      {note ? <div className="inline-ok runtime-note" role="status">{note}</div> : null}
      {error ? <ErrorNotice text={error} onClose={() => setError(null)} /> : null}
      {logs && logs.logTail.length ? (
        <details className="logs" open={entry?.state === "failed"}>
          <summary>运行时日志（{logs.logFile}）</summary>
          <pre className="output">{logs.logTail.join("\n")}</pre>
        </details>
      ) : null}
    </div>
  );
}
