// Where a run goes, from the settings: the local managed runtime (started when needed) or
// the remote service the user configured.
import * as api from "../../bridge/commands";
import { batchSizeFor, knownProvider, providerFromEndpoint, type ProviderId } from "../../lib/provider";
import type { AppSettings } from "../settings/settingsStore";

export interface ProviderAccess {
  provider: ProviderId;
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
  batchSize: number;
}

export async function resolveProviderAccess(
  settings: AppSettings,
  onPhase: (text: string) => void,
): Promise<ProviderAccess> {
  const rwkv = settings.rwkv;
  const common = {
    endpoint: rwkv.endpoint,
    internalToken: rwkv.internalToken,
    bodyPassword: rwkv.bodyPassword,
    timeoutMs: rwkv.timeoutMs,
    batchSize: batchSizeFor(rwkv.mode),
  };
  if (rwkv.providerPreference === "remote-api") {
    return { ...common, provider: providerFromEndpoint(rwkv.endpoint), baseUrl: rwkv.baseUrl.trim() };
  }
  onPhase("正在检查本地运行时…");
  const profileId = rwkv.managedRuntimeProfileId;
  const status = await api.getRuntimeStatus(profileId);
  const provider = knownProvider(status.profile?.providerId);
  let baseUrl = status.state === "ready" ? status.process.baseUrl : null;
  if (!baseUrl) {
    onPhase("正在启动本地运行时…");
    baseUrl = (await api.startRuntime(profileId)).baseUrl;
  }
  return { ...common, provider, baseUrl };
}
