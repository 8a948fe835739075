// The check of the runtime's loopback connection and its repair, each said with the steps
// that are left to the person.
import { useState } from "react";
import * as api from "../../bridge/commands";
import type { ConnectivityDiagnosticsReport } from "../../bridge/records";
import type { RuntimeTask } from "./useRuntimeTask";

// Whether a repair could change anything: the loopback is blocked and a network stands in
// a category the repair switches (where there is no such network, as on Linux, it cannot).
export function repairable(report: ConnectivityDiagnosticsReport): boolean {
  return (
    !report.targetLoopbackOk &&
    (report.networkProfiles ?? []).some((p) => p.interfaceAlias && p.networkCategory?.toLowerCase() === "public")
  );
}

const NOTHING_TO_REPAIR = "没有可以自动修复的网络设置：这台电脑上没有需要改动的网络类别。";

const withActions = (message: string, actions: string[] | undefined) =>
  [message, ...(actions ?? []).map((a) => `· ${a}`)].join("\n");

export function useConnectivity(profileId: string | null, { act }: RuntimeTask) {
  const [diagnosis, setDiagnosis] = useState<ConnectivityDiagnosticsReport | null>(null);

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

  return { diagnosis, diagnose, repair };
}
