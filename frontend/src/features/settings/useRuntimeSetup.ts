// The local runtime's setup as its panel drives it: the status of the profile this machine
// can run, installation from the internet or from local sources with progress and cancel,
// start, stop, probe, the log, the connectivity check and repair, and the switch to the
// remote service. Every failure is said with what to do next.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import type {
  ConnectivityDiagnosticsReport,
  ManagedRwkvLogsSummary,
  ManagedRwkvRuntimeStatus,
} from "../../bridge/records";
import { checkSource, emptySource, sourceOptions, type SourceValue } from "../../components/SourceFields";
import { switchToRemoteService } from "../../stores/providerAccess";
import {
  asksForSource,
  downloadsHere,
  installFailureAdvice,
  isInstalling,
  needsInstall,
  offeredProfile,
} from "../../lib/runtime";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import { useInstallProgress } from "./useInstallProgress";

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

export function useRuntimeSetup(onInstalled?: () => void) {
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
  const chooseRemote = switchToRemoteService;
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
  // Where nothing can be downloaded, local files are the only way on: their fields show at once.
  const localOnly = !!entry && needsInstall(entry) && !downloadsHere(entry);
  useEffect(() => {
    if (localOnly) setShowSources(true);
  }, [localOnly]);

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
      checkSource(model, {
        name: "模型",
        locationLabel: "模型文件或地址",
        localOnly: false,
        needs: entry?.profile.modelSha256 ? "pair" : "both",
      });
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
      // A failure is an error in place, said as a person reads it; success says just that.
      if (!r.ok) throw r.message;
      return "连接成功，本地运行时可以使用。";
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

  const cancelInstall = () =>
    void api.cancelRuntimeInstall().then(
      (r) => setNote(r.message),
      (e) => setError(errorText(e)),
    );
  const beginRepair = () => {
    setRepairing(true);
    setShowSources(true);
    setNote(null);
  };
  return {
    status,
    statusError,
    refresh,
    entry,
    profileId,
    busy,
    error,
    clearError: () => setError(null),
    note,
    logs,
    progress,
    installing,
    lastFailure,
    shownError,
    showSources,
    setShowSources,
    repairing,
    setRepairing,
    beginRepair,
    diagnosis,
    chooseRemote,
    pack,
    setPack,
    model,
    setModel,
    pick,
    install,
    start,
    stop,
    probe,
    diagnose,
    repair,
    showLogs,
    cancelInstall,
  };
}

export type RuntimeSetupState = ReturnType<typeof useRuntimeSetup>;
