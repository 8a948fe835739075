// The local runtime's setup as its panel drives it, one hook per concern: the status of the
// profile this machine can run, the action under way with what it said, the local sources,
// the installation with progress, cancel and repair, the process with its log, and the
// connectivity check and repair. Every failure is said with what to do next.
import { EVENTS } from "../../bridge/events";
import { useConnectivity } from "./useConnectivity";
import { useInstallProgress } from "./useInstallProgress";
import { useRuntimeInstall } from "./useRuntimeInstall";
import { useRuntimeLifecycle } from "./useRuntimeLifecycle";
import { useRuntimeSources } from "./useRuntimeSources";
import { useRuntimeStatus } from "./useRuntimeStatus";
import { useRuntimeTask } from "./useRuntimeTask";

export function useRuntimeSetup(onInstalled?: () => void) {
  const [progress] = useInstallProgress(EVENTS.rwkvInstallProgress, "get_managed_rwkv_install_progress");
  const runtime = useRuntimeStatus();
  const task = useRuntimeTask(runtime.refresh);
  const sources = useRuntimeSources(runtime.entry, task.setError);
  const lifecycle = useRuntimeLifecycle(runtime, task);
  const connectivity = useConnectivity(runtime.profileId, task);
  const installation = useRuntimeInstall({ runtime, task, sources, progress, onInstalled });
  return { runtime, task, sources, installation, lifecycle, connectivity };
}
