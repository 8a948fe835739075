// The local managed runtime, as the onboarding step and the settings page show it: its
// status, the profile this machine can run, the install plan with sizes, installation from
// the internet or from local files (with progress, source and cancel), start, stop, probe and
// the log of a failed start.
import { ErrorNotice } from "../../components/ErrorNotice";
import { InstallProgressView } from "../../components/InstallProgressView";
import {
  hardwareLabel,
  isInstalling,
  needsInstall,
  planLines,
  planLineText,
  downloadsHere,
  runtimeAdvice,
  runtimeStateLabel,
} from "../../lib/runtime";
import { switchToRemoteService as chooseRemote } from "../../stores/providerAccess";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import { RuntimeSources } from "./RuntimeSources";
import { repairable } from "./useConnectivity";
import { useRuntimeSetup } from "./useRuntimeSetup";

export function RuntimeSetup({ onInstalled }: { onInstalled?: () => void }) {
  const { runtime, task, sources, installation, lifecycle, connectivity } = useRuntimeSetup(onInstalled);
  // The onboarding window offers the remote service on its own, beside skipping; the settings
  // page offers it only while it is not the engine in use already.
  const remoteInUse = useSettings().rwkv.providerPreference === "remote-api";
  const offerRemote = !onInstalled && !remoteInUse;
  const { status, statusError, refresh, entry, profileId } = runtime;
  const { busy, error, clearError, note } = task;
  const { showSources, setShowSources } = sources;
  const { progress, installing, shownError, repairing, setRepairing, beginRepair, install, cancelInstall } =
    installation;
  const { logs, start, stop, probe, showLogs } = lifecycle;
  const { diagnosis, diagnose, repair } = connectivity;

  if (statusError && !status) {
    return (
      <div className="panel runtime-setup">
        <ErrorNotice text={statusError}>
          <button className="button" onClick={() => void refresh()}>
            重试
          </button>
          {offerRemote ? (
            <button className="button" onClick={chooseRemote}>
              改用远程服务
            </button>
          ) : null}
        </ErrorNotice>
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
          {entry && needsInstall(entry) && !running
            ? entry.installPlan?.items?.some((i) => i.state === "present")
              ? "安装未完成"
              : runtimeStateLabel("not-installed")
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
              <span className="hint">{planLineText(l, downloadsHere(entry))}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {progress && (isInstalling(progress) || progress.phase === "cancelled") ? (
        <InstallProgressView progress={progress} label="运行时安装进度" />
      ) : null}

      {/* Above the sources a failure opens, in view of the button that caused it. */}
      {shownError ? (
        <ErrorNotice text={shownError} onClose={error ? clearError : undefined} reveal>
          {toFetch && !installing ? (
            <>
              <button className="button" disabled={!!busy} onClick={() => void install(repairing)}>
                重试安装
              </button>
              {!showSources ? (
                <button className="button" onClick={() => setShowSources(true)}>
                  选择本地文件…
                </button>
              ) : null}
            </>
          ) : null}
        </ErrorNotice>
      ) : null}
      {toFetch ? (
        <>
          <button className="link-button" aria-expanded={showSources} onClick={() => setShowSources((v) => !v)}>
            {showSources ? "收起本地文件与自定义来源" : "使用本地文件或自定义来源…"}
          </button>
          {showSources ? <RuntimeSources sources={sources} /> : null}
        </>
      ) : null}

      <div className="button-row">
        {toFetch ? (
          <button
            className="button button-primary"
            disabled={installing || !!busy}
            onClick={() => void install(repairing)}
          >
            {installing ? "正在安装…" : repairing ? "开始修复安装" : "安装本地运行时"}
          </button>
        ) : null}
        {installing ? (
          <button className="button" onClick={cancelInstall}>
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
                onClick={beginRepair}
              >
                修复安装…
              </button>
            ) : null}
          </>
        ) : null}
        {offerRemote && advice.steps.includes("remote") ? (
          <button className="button" onClick={chooseRemote}>
            改用远程服务
          </button>
        ) : null}
      </div>
      {repairing ? (
        <p className="hint">修复安装会先删除这个方案已安装的运行时与模型文件，再重新安装；需要的来源与首次安装相同。</p>
      ) : null}
      {note ? (
        <div className="inline-ok runtime-note" role="status">
          {note}
        </div>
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
