// The installed runtime's lifecycle: start, stop, the connection test, and its log, which a
// failed start shows by itself.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import type { ManagedRwkvLogsSummary } from "../../bridge/records";
import type { RuntimeStatusState } from "./useRuntimeStatus";
import type { RuntimeTask } from "./useRuntimeTask";

export function useRuntimeLifecycle({ entry, profileId }: RuntimeStatusState, { act }: RuntimeTask) {
  const [logs, setLogs] = useState<ManagedRwkvLogsSummary | null>(null);

  useEffect(() => {
    if (entry?.state !== "failed" || !profileId) return;
    api.getRuntimeLogsSummary(profileId).then(setLogs, () => setLogs(null));
  }, [entry?.state, profileId]);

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
  const showLogs = () =>
    act("logs", async () => {
      const r = await api.getRuntimeLogsSummary(profileId);
      setLogs(r);
      return r.message;
    });

  return { logs, start, stop, probe, showLogs };
}
