// The status bar's engine: the one a run would take now, in its real state. The local
// runtime's state is read again when the engine settings change, when the page comes back
// from another route or window, and when a run starts or ends (a run may start the runtime).
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import type { ManagedRwkvRuntimeStatus } from "../../bridge/records";
import { isGoingOn, usePdfRunState } from "../../stores/pdfRuns";
import { useLiveRunJobIds, useRun } from "../../stores/runStore";
import { serviceLabel } from "../../lib/runtime";
import type { AppSettings } from "../../stores/settingsStore";

export function useServiceLabel(rwkv: AppSettings["rwkv"], routeName: string): string {
  const [local, setLocal] = useState<ManagedRwkvRuntimeStatus | null>(null);
  const [focusCount, setFocusCount] = useState(0);
  const runs = useLiveRunJobIds().size;
  const isLocal = rwkv.providerPreference === "local";
  const profile = rwkv.managedRuntimeProfileId;

  useEffect(() => {
    const onFocus = () => setFocusCount((n) => n + 1);
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);

  useEffect(() => {
    if (!isLocal) return;
    let stale = false;
    api.getRuntimeStatus(profile).then(
      (s) => !stale && setLocal(s),
      () => !stale && setLocal(null),
    );
    return () => {
      stale = true;
    };
  }, [isLocal, profile, routeName, focusCount, runs]);

  return serviceLabel(rwkv.providerPreference, rwkv.baseUrl, isLocal ? local : null, profile);
}

const sameAddress = (a: string, b: string) => a.trim().replace(/\/+$/, "") === b.trim().replace(/\/+$/, "");
const LOOPBACK = /^https?:\/\/(127\.\d+\.\d+\.\d+|localhost|\[::1\])(:\d+)?(\/|$)/i;

// The shown document's run goes to the address it started with: the status bar says that one,
// and that a change made meanwhile is used from the next run on.
export function useRunAddressLabel(jobId: string | null, rwkv: AppSettings["rwkv"], service: string): string {
  const text = useRun(jobId ?? "");
  const pdf = usePdfRunState(jobId ?? "");
  const address = !jobId ? null : text.active ? text.baseUrl : isGoingOn(pdf) ? pdf.baseUrl : null;
  if (!address) return service;
  const changed =
    rwkv.providerPreference === "remote-api" ? !sameAddress(rwkv.baseUrl, address) : !LOOPBACK.test(address);
  return `正在翻译 · ${address}${changed ? " · 更改的服务设置从下一次翻译起使用" : ""}`;
}
