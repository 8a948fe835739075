// The runtime's installation from the internet or the local sources: its progress and cancel,
// the repair that installs again, and a failure said with its next step however the screen
// was reopened.
import { useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { InstallProgress } from "../../bridge/records";
import { sourceOptions } from "../../components/SourceFields";
import { asksForSource, installFailureAdvice, isInstalling } from "../../lib/runtime";
import { settingsStore, useSettings } from "../../stores/settingsStore";
import type { RuntimeSourcesState } from "./useRuntimeSources";
import type { RuntimeStatusState } from "./useRuntimeStatus";
import type { RuntimeTask } from "./useRuntimeTask";

const textOrNull = (text: string) => (text.trim() ? text.trim() : null);

// The failure an installation ended in, as its progress tells it.
function installFailure(progress: InstallProgress | null): string | null {
  return progress?.phase === "failed" ? progress.lastError || progress.message : null;
}

export function useRuntimeInstall(options: {
  runtime: RuntimeStatusState;
  task: RuntimeTask;
  sources: RuntimeSourcesState;
  progress: InstallProgress | null;
  onInstalled?: () => void;
}) {
  const { runtime, task, sources, progress, onInstalled } = options;
  const proxyUrl = useSettings().downloadProxy.url;
  const [repairing, setRepairing] = useState(false);
  const installing = isInstalling(progress) || task.busy === "install";
  const lastFailure = installFailure(progress);
  const shownError = task.error ?? (lastFailure && !task.busy ? installFailureAdvice(lastFailure) : null);

  const install = (repair: boolean) => {
    const wrong = sources.check();
    if (wrong) {
      task.setNote(null);
      task.setError(wrong);
      sources.setShowSources(true);
      return;
    }
    const failed = (error: unknown) => {
      if (asksForSource(error)) sources.setShowSources(true);
      return installFailureAdvice(error);
    };
    return task.act(
      "install",
      async () => {
        const p = sourceOptions(sources.pack);
        const m = sourceOptions(sources.model);
        const r = await api.installRuntime({
          profileId: runtime.profileId,
          repair,
          proxyUrl: textOrNull(proxyUrl),
          runtimePackPath: p.location,
          runtimePackSha256: p.sha256,
          runtimePackSizeBytes: p.sizeBytes,
          modelPath: m.location,
          modelSha256: m.sha256,
          modelSizeBytes: m.sizeBytes,
        });
        settingsStore.patchRwkv({ providerPreference: "local", managedRuntimeProfileId: runtime.profileId });
        setRepairing(false);
        onInstalled?.();
        return r.message;
      },
      failed,
    );
  };

  const cancelInstall = () =>
    void api.cancelRuntimeInstall().then(
      (r) => task.setNote(r.message),
      (e) => task.setError(errorText(e)),
    );
  const beginRepair = () => {
    setRepairing(true);
    sources.setShowSources(true);
    task.setNote(null);
  };

  return { progress, installing, shownError, repairing, setRepairing, beginRepair, install, cancelInstall };
}
