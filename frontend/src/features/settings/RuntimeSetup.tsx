// The local managed runtime, as the onboarding step and the settings page show it: its
// status, the profile this machine can run, the install plan with sizes, installation from
// the internet or from local files (with progress, source and cancel), start, stop, probe and
// the log of a failed start. Every failure is said with what to do next.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type { ConnectivityDiagnosticsReport, ManagedRwkvLogsSummary, ManagedRwkvRuntimeStatus } from "../../bridge/records";
import { ErrorNotice } from "../../components/ErrorNotice";
import { InstallProgressView } from "../../components/InstallProgressView";
import { checkSource, emptySource, SourceFields, sourceOptions, type SourceValue } from "../../components/SourceFields";
import {
  asksForSource,
  hardwareLabel,
  installFailureAdvice,
  isInstalling,
  needsInstall,
  offeredProfile,
  planLines,
  planLineText,
  runtimeAdvice,
  runtimeStateLabel,
} from "../../lib/runtime";
import { settingsStore, useSettings } from "../../lib/settingsStore";
import { useInstallProgress } from "./useInstallProgress";

export const switchToRemoteService = () => {
  settingsStore.patchRwkv({ providerPreference: "remote-api" });
  window.location.hash = "#/settings";
};

const REMOTE_CHOSEN = "已改用远程翻译服务。完成初始设置后，在设置中填写服务地址即可翻译。";

const textOrNull = (text: string) => (text.trim() ? text.trim() : null);

// Whether a repair could change anything: the loopback is blocked and a network stands in
// a category the repair switches (where there is no such network, as on Linux, it cannot).
export function repairable(report: ConnectivityDiagnosticsReport): boolean {
  return (
    !report.targetLoopbackOk &&
    (report.networkProfiles ?? []).some((p) => p.interfaceAlias && p.networkCategory?.toLowerCase() === "public")
  );
}

const NOTHING_TO_REPAIR = "没有可以自动修复的网络设置：这台电脑上没有需要改动的网络类别。";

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
  const [repairing, setRepairing] = useState(false);
  const [diagnosis, setDiagnosis] = useState<ConnectivityDiagnosticsReport | null>(null);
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
  // A failed installation stays said, with its next step, however the screen was reopened.
  const lastFailure = progress?.phase === "failed" ? progress.lastError || progress.message : null;
  const shownError = error ?? (lastFailure && !busy ? installFailureAdvice(lastFailure) : null);
  useEffect(() => {
    if (lastFailure && asksForSource(lastFailure)) setShowSources(true);
  }, [lastFailure]);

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

  const install = (repair: boolean) => {
    const wrong =
      checkSource(pack, { name: "运行时程序包", locationLabel: "运行时程序包文件", localOnly: true, needs: "both" }) ??
      checkSource(model, { name: "模型", locationLabel: "模型文件或地址", localOnly: false, needs: entry?.profile.modelSha256 ? "pair" : "both" });
    if (wrong) {
      setNote(null);
      setError(wrong);
      setShowSources(true);
      return;
    }
    return act("install", async () => {
      const p = sourceOptions(pack);
      const m = sourceOptions(model);
      const r = await api.installRuntime({
        profileId,
        repair,
        proxyUrl: textOrNull(settings.downloadProxy.url),
        runtimePackPath: p.location,
        runtimePackSha256: p.sha256,
        runtimePackSizeBytes: p.sizeBytes,
        modelPath: m.location,
        modelSha256: m.sha256,
        modelSizeBytes: m.sizeBytes,
      });
      settingsStore.patchRwkv({ providerPreference: "local", managedRuntimeProfileId: profileId });
      setRepairing(false);
      onInstalled?.();
      return r.message;
    });
  };

  const start = () =>
    act("start", async () => {
      const r = await api.startRuntime(profileId);
      setLogs(null);
      return r.message;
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
      setDiagnosis(r);
      if (r.targetLoopbackOk) return `${r.message}\n本机连接正常，无需修复。`;
      return withActions(repairable(r) ? r.message : `${r.message}\n${NOTHING_TO_REPAIR}`, r.recommendedActions);
    });
  const repair = () =>
    act("repair", async () => {
      const r = await api.repairConnectivity(profileId);
      setDiagnosis(r.diagnostics ?? null);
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
  const toFetch = needsInstall(entry) || repairing;
  const running = entry?.state === "ready" || entry?.state === "starting";
  const candidates = (status.profileStatuses ?? []).filter((e) => e.state !== "unsupported");

  return (
    <div className="panel runtime-setup">
      <div className="field-row">
        <span className="field-label">状态</span>
        <span data-testid="runtime-state">
          {entry && needsInstall(entry) && entry.state !== "not-installed" && !running
            ? "安装未完成"
            : entry
              ? runtimeStateLabel(entry.state)
              : runtimeStateLabel(status.state)}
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
                {c.profile.runtimeLabel} · {hardwareLabel(c.profile.hardwareRequirement)}
              </option>
            ))}
          </select>
        </label>
      ) : entry ? (
        <div className="field-row">
          <span className="field-label">运行时方案</span>
          <span>
            {entry.profile.runtimeLabel} · {hardwareLabel(entry.profile.hardwareRequirement)}
          </span>
        </div>
      ) : null}
      {lines.length ? (
        <ul className="plan" aria-label="安装计划">
          {lines.map((l) => (
            <li key={l.kind} className={l.present ? "plan-present" : "plan-missing"}>
              <span>{l.label}</span>
              <span className="hint">{planLineText(l)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {progress && (isInstalling(progress) || progress.phase === "cancelled") ? (
        <InstallProgressView progress={progress} label="运行时安装进度" />
      ) : null}

      {toFetch ? (
        <>
          <button className="link-button" aria-expanded={showSources} onClick={() => setShowSources((v) => !v)}>
            {showSources ? "收起本地文件与自定义来源" : "使用本地文件或自定义来源…"}
          </button>
          {showSources ? (
            <div className="sources">
              <p className="hint">
                这台电脑的运行时程序包与模型没有内置的下载地址和校验值时：运行时程序包请选择已下载到本机的文件，模型可以选择本机文件或填写 http(s) 下载地址。使用这些来源时，需同时填写它的 SHA-256 与大小（字节）。
              </p>
              <SourceFields
                title="运行时程序包（本机文件）"
                name="运行时程序包"
                locationLabel="运行时程序包文件"
                locationPlaceholder="已下载的 .zip 文件路径"
                value={pack}
                onChange={setPack}
                onPick={() => void pick(api.dialogOpenRuntimePack, (location) => setPack((v) => ({ ...v, location })))}
                shaPlaceholder="SHA-256（选择文件时必填）"
                sizePlaceholder="大小（字节，必填）"
              />
              <SourceFields
                title="翻译模型（本机文件或 http(s) 地址）"
                name="模型"
                locationLabel="模型文件或地址"
                value={model}
                onChange={setModel}
                onPick={() => void pick(api.dialogOpenModelFile, (location) => setModel((v) => ({ ...v, location })))}
                shaPlaceholder={entry?.profile.modelSha256 ? "SHA-256（换用其他文件时必填）" : "SHA-256（填写来源时必填）"}
                sizePlaceholder={entry?.profile.modelSha256 ? "大小（字节，同上）" : "大小（字节，必填）"}
              />
            </div>
          ) : null}
        </>
      ) : null}

      <div className="button-row">
        {toFetch ? (
          <button className="button button-primary" disabled={installing || !!busy} onClick={() => void install(repairing)}>
            {installing ? "正在安装…" : repairing ? "开始修复安装" : "安装本地运行时"}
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
        {repairing && !installing ? (
          <button className="button" onClick={() => setRepairing(false)}>
            取消修复
          </button>
        ) : null}
        {entry && !needsInstall(entry) && entry.state !== "unsupported" && !repairing ? (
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
            {diagnosis && repairable(diagnosis) ? (
              <button className="button" disabled={!!busy} onClick={() => void repair()}>
                {busy === "repair" ? "正在修复…" : "修复连接"}
              </button>
            ) : null}
            {!running ? (
              <button
                className="button"
                disabled={!!busy}
                title="删除已安装的运行时文件并重新安装"
                onClick={() => {
                  setRepairing(true);
                  setShowSources(true);
                  setNote(null);
                }}
              >
                修复安装…
              </button>
            ) : null}
          </>
        ) : null}
        {advice.steps.includes("remote") ? (
          <button className="button" onClick={chooseRemote} disabled={remoteChosen}>
            改用远程服务
          </button>
        ) : null}
      </div>
      {remoteChosen ? <p className="inline-ok">{REMOTE_CHOSEN}</p> : null}
      {repairing ? (
        <p className="hint">修复安装会先删除这个方案已安装的运行时与模型文件，再重新安装；需要的来源与首次安装相同。</p>
      ) : null}
      {note ? <div className="inline-ok runtime-note" role="status">{note}</div> : null}
      {shownError ? (
        <ErrorNotice text={shownError} onClose={error ? () => setError(null) : undefined}>
          {lastFailure && !error && toFetch ? <span className="hint">填写或更正来源后，可以再次点击“安装本地运行时”。</span> : null}
        </ErrorNotice>
      ) : null}
      {logs && logs.logTail.length ? (
        <details className="logs" open={entry?.state === "failed"}>
          <summary>运行时日志（{logs.logFile}）</summary>
          <pre className="output">{logs.logTail.join("\n")}</pre>
        </details>
      ) : null}
    </div>
  );
}
