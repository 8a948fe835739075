// The local managed runtime: status, profile, install with progress, start, stop, probe
// and the connectivity tools.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type { ManagedRwkvRuntimeStatus } from "../../bridge/records";
import { ProgressBar } from "../../components/ProgressBar";
import { formatBytes } from "../../lib/format";
import { settingsStore, useSettings } from "./settingsStore";
import { INSTALL_PHASE, progressPercent, useInstallProgress } from "./useInstallProgress";

const STATE: Record<string, string> = {
  unsupported: "此设备不支持",
  "not-installed": "未安装",
  installed: "已安装，未运行",
  starting: "正在启动",
  ready: "运行中",
  failed: "失败",
  stopped: "已停止",
};

export function RuntimePanel() {
  const settings = useSettings();
  const profileId = settings.rwkv.managedRuntimeProfileId;
  const [status, setStatus] = useState<ManagedRwkvRuntimeStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [output, setOutput] = useState<string | null>(null);
  const [progress] = useInstallProgress(EVENTS.rwkvInstallProgress);

  const refresh = useCallback(async () => {
    try {
      setStatus(await api.getRuntimeStatus(profileId));
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, [profileId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const act = async (label: string, work: () => Promise<unknown>, show?: (r: unknown) => string) => {
    setBusy(label);
    setError(null);
    setOutput(null);
    try {
      const result = await work();
      if (show) setOutput(show(result));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
      void refresh();
    }
  };

  const message = (r: unknown) => {
    if (typeof r === "string") return r;
    if (r && typeof r === "object" && typeof (r as { message?: unknown }).message === "string") return (r as { message: string }).message;
    return JSON.stringify(r, null, 2);
  };

  const installing = progress && ["preflight", "downloading", "verifying", "extracting", "writing-manifest"].includes(progress.phase);
  const profiles = status?.candidateProfiles ?? [];

  return (
    <div className="panel">
      <div className="field-row">
        <span className="field-label">状态</span>
        <span>
          {status ? `${STATE[status.state] ?? status.state}：${status.message}` : error ? "无法读取" : "正在读取…"}
          {status?.process.baseUrl ? `（${status.process.baseUrl}）` : ""}
        </span>
      </div>
      {profiles.length > 0 ? (
        <label className="field">
          <span className="field-label">运行时方案</span>
          <select
            className="select"
            value={profileId ?? ""}
            onChange={(e) => settingsStore.patchRwkv({ managedRuntimeProfileId: e.target.value || null })}
          >
            <option value="">默认方案</option>
            {profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.runtimeLabel ?? p.id}
                {p.recommended ? "（推荐）" : ""}
                {p.modelSizeBytes ? ` · ${formatBytes(p.modelSizeBytes)}` : ""}
              </option>
            ))}
          </select>
        </label>
      ) : null}
      {progress && progress.phase !== "idle" ? (
        <div className="install-progress">
          <ProgressBar percent={progressPercent(progress)} label="运行时安装进度" />
          <span>
            {INSTALL_PHASE[progress.phase] ?? progress.phase} · {formatBytes(progress.bytesDone)} / {formatBytes(progress.bytesTotal)}
            {progress.speedBytesPerSec ? ` · ${formatBytes(progress.speedBytesPerSec)}/s` : ""}
          </span>
          <span className="hint">{progress.message}</span>
        </div>
      ) : null}
      <div className="button-row">
        <button className="button button-primary" disabled={!!busy} onClick={() => void act("正在安装…", () => api.installRuntime(profileId, settings.downloadProxy.url), message)}>
          安装或更新
        </button>
        {installing || busy === "正在安装…" ? (
          <button className="button" onClick={() => void api.cancelRuntimeInstall().then((r) => setOutput(r.message), (e) => setError(errorText(e)))}>
            取消安装
          </button>
        ) : null}
        <button className="button" disabled={!!busy} onClick={() => void act("正在启动…", () => api.startRuntime(profileId), message)}>
          启动
        </button>
        <button className="button" disabled={!!busy} onClick={() => void act("正在停止…", () => api.stopRuntime(profileId), message)}>
          停止
        </button>
        <button className="button" disabled={!!busy} onClick={() => void act("正在测试…", () => api.probeRuntime(profileId), message)}>
          测试
        </button>
        <button className="button" disabled={!!busy} onClick={() => void act("正在读取日志…", () => api.getRuntimeLogsSummary(profileId), (r) => JSON.stringify(r, null, 2))}>
          日志摘要
        </button>
        <button className="button" disabled={!!busy} onClick={() => void act("正在诊断连接…", () => api.diagnoseConnectivity(profileId), (r) => JSON.stringify(r, null, 2))}>
          连接诊断
        </button>
        <button className="button" disabled={!!busy} onClick={() => void act("正在修复连接…", () => api.repairConnectivity(profileId), (r) => JSON.stringify(r, null, 2))}>
          修复连接
        </button>
      </div>
      {busy ? <p className="hint" aria-live="polite">{busy}</p> : null}
      {error ? <div className="inline-error" role="alert">{error}</div> : null}
      {output ? <pre className="output">{output}</pre> : null}
    </div>
  );
}
