// Where a run goes, from the settings: the local managed runtime or the remote service the
// user configured. A local run uses the runtime that answers now (its address and its
// provider); when none runs, the run does not start blindly: it stops with what is missing
// and the steps that fix it, and starts the runtime only when the person asked for that.
import * as api from "../bridge/commands";
import { errorCode, errorText } from "../bridge";
import { batchSizeFor, knownProvider, providerFromEndpoint, type ProviderId } from "../lib/provider";
import { offeredProfile, runningRuntime, runtimeAdvice, type RuntimeStep } from "../lib/runtime";
import { openSettings } from "../lib/hashRoute";
import { SettingsNeeded } from "../lib/messages";
import { settingsStore, type AppSettings } from "./settingsStore";

export interface ProviderAccess {
  provider: ProviderId;
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
  batchSize: number;
}

// The local engine cannot take the run now: what to say, and which steps to offer.
// The "remote" step: runs go to the remote service, set up on the settings page.
export function switchToRemoteService() {
  settingsStore.patchRwkv({ providerPreference: "remote-api" });
  openSettings();
}

export class RuntimeUnavailable extends SettingsNeeded {
  constructor(
    message: string,
    readonly steps: RuntimeStep[],
  ) {
    super(message, "engine");
  }
}

export const NO_REMOTE_ADDRESS = "还没有填写远程服务的地址。请在设置的“翻译引擎”中填写服务地址，测试连接后再翻译。";

export async function resolveProviderAccess(
  settings: AppSettings,
  onPhase: (text: string) => void,
  startIfStopped = false,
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
    if (!rwkv.baseUrl.trim()) throw new SettingsNeeded(NO_REMOTE_ADDRESS, "engine");
    return { ...common, provider: providerFromEndpoint(rwkv.endpoint), baseUrl: rwkv.baseUrl.trim() };
  }
  onPhase("正在检查本地运行时…");
  let status;
  try {
    status = await api.getRuntimeStatus(rwkv.managedRuntimeProfileId);
  } catch (e) {
    const steps: RuntimeStep[] = errorCode(e) === "command-not-found" ? ["remote"] : ["install", "remote"];
    throw new RuntimeUnavailable(errorText(e), steps);
  }
  const running = runningRuntime(status);
  if (running) return { ...common, provider: knownProvider(running.providerId), baseUrl: running.baseUrl };

  const entry = offeredProfile(status, rwkv.managedRuntimeProfileId);
  const advice = runtimeAdvice(entry);
  if (!entry || !advice.steps.includes("start") || !startIfStopped)
    throw new RuntimeUnavailable(advice.text, advice.steps);
  onPhase("正在启动本地运行时…");
  try {
    const started = await api.startRuntime(entry.profile.id);
    return { ...common, provider: knownProvider(entry.profile.providerId), baseUrl: started.baseUrl };
  } catch (e) {
    throw new RuntimeUnavailable(`本地运行时启动失败：${errorText(e)}`, ["start", "remote"]);
  }
}
