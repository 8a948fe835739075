// The remote service's fields that are not plain settings: the token and body password (kept
// by the core, saved when a field is left) and the connection test.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { RwkvApiResult } from "../../bridge/records";
import { BATCH_CHAT_ENDPOINT, LLAMA_CPP_ENDPOINT, providerFromEndpoint, type ProviderId } from "../../lib/provider";
import { DEFAULT_RWKV_ENDPOINT, settingsStore, useSettings } from "../../stores/settingsStore";
import { saveSecrets, secretsLoadError } from "./secrets";

export function useRemoteService() {
  const settings = useSettings();
  const rwkv = settings.rwkv;
  const provider = providerFromEndpoint(rwkv.endpoint);
  const [token, setToken] = useState(rwkv.internalToken);
  const [password, setPassword] = useState(rwkv.bodyPassword);
  const [secretError, setSecretError] = useState<string | null>(secretsLoadError());
  const [secretSaved, setSecretSaved] = useState(false);
  const [probe, setProbe] = useState<RwkvApiResult | null>(null);
  const [probeError, setProbeError] = useState<string | null>(null);
  const [probing, setProbing] = useState(false);

  // A test's answer is about the address it was made for.
  useEffect(() => {
    setProbe(null);
    setProbeError(null);
  }, [rwkv.baseUrl, rwkv.endpoint]);

  useEffect(() => {
    setToken(rwkv.internalToken);
    setPassword(rwkv.bodyPassword);
  }, [rwkv.internalToken, rwkv.bodyPassword]);

  const chooseProvider = (id: ProviderId) => {
    const endpoint =
      id === "llama-cpp-chat-completions"
        ? LLAMA_CPP_ENDPOINT
        : id === "rwkv-mobile-batch-chat"
          ? BATCH_CHAT_ENDPOINT
          : DEFAULT_RWKV_ENDPOINT;
    settingsStore.patchRwkv({ endpoint });
  };

  const storeSecrets = async () => {
    if (token === rwkv.internalToken && password === rwkv.bodyPassword) return;
    setSecretSaved(false);
    const error = await saveSecrets(token, password);
    setSecretError(error);
    setSecretSaved(!error);
  };

  const runProbe = async () => {
    setProbing(true);
    setProbe(null);
    setProbeError(null);
    try {
      const base = rwkv.baseUrl.trim();
      const result =
        provider === "llama-cpp-chat-completions"
          ? await api.probeLlamaCpp(base, rwkv.timeoutMs, null, null)
          : provider === "rwkv-mobile-batch-chat"
            ? await api.probeBatchChat(base, rwkv.timeoutMs, null, null)
            : await api.probeRwkvApi(
                base,
                { endpoint: rwkv.endpoint, internalToken: token, bodyPassword: password },
                rwkv.timeoutMs,
              );
      setProbe(result);
    } catch (e) {
      setProbeError(errorText(e));
    } finally {
      setProbing(false);
    }
  };

  return {
    rwkv,
    provider,
    token,
    setToken,
    password,
    setPassword,
    secretError,
    clearSecretError: () => setSecretError(null),
    secretSaved,
    probe,
    probeError,
    clearProbeError: () => setProbeError(null),
    clearProbe: () => setProbe(null),
    probing,
    chooseProvider,
    storeSecrets,
    runProbe,
  };
}
