// The remote service's token and body password: read from the core at start, written back
// to it when the user changes them. Never kept in the page's storage.
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { settingsStore } from "../../stores/settingsStore";

let loadError: string | null = null;

export async function loadSecrets(): Promise<string | null> {
  try {
    const secrets = await api.getRemoteApiSecrets();
    settingsStore.setSecrets(secrets.internalToken ?? "", secrets.bodyPassword ?? "");
    loadError = null;
  } catch (e) {
    loadError = errorText(e);
  }
  return loadError;
}

export const secretsLoadError = () => loadError;

// The main window is built hidden while the first-run window runs; a token saved there reaches
// it when it is shown.
export function reloadSecretsWhenShown(): () => void {
  const onShow = () => {
    if (document.visibilityState === "visible") void loadSecrets();
  };
  document.addEventListener("visibilitychange", onShow);
  return () => document.removeEventListener("visibilitychange", onShow);
}

export async function saveSecrets(internalToken: string, bodyPassword: string): Promise<string | null> {
  // Runs of this session use the new values even when the core could not keep them.
  settingsStore.setSecrets(internalToken, bodyPassword);
  try {
    await api.setRemoteApiSecrets({ internalToken, bodyPassword });
    return null;
  } catch (e) {
    return errorText(e);
  }
}
