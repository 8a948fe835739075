// The page's settings, kept in the web view's local storage beside the selection and the
// unfinished runs. The remote service's token and body password are held in memory only:
// the core keeps them.
import {
  browserStorage,
  createLocalStore,
  followOtherWindows,
  isObject,
  isString,
  isStringOrNull,
  LOCAL_STATE_KEY,
  restoreSlice,
  storedText,
  type StoredFields,
  type StoredSlice,
} from "./localState";
import type { SpeedMode } from "../lib/provider";
import { useStore } from "./store";

export type { SpeedMode };

export const SETTINGS_KEY = LOCAL_STATE_KEY;

export type ThemeMode = "light" | "dark" | "system";
export type ProviderPreference = "local" | "remote-api";

export interface RwkvSettings {
  baseUrl: string;
  endpoint: string;
  internalToken: string;
  bodyPassword: string;
  timeoutMs: number;
  mode: SpeedMode;
  providerPreference: ProviderPreference;
  managedRuntimeProfileId: string | null;
}

export interface AppSettings {
  themeMode: ThemeMode;
  rwkv: RwkvSettings;
  downloadProxy: { url: string };
  defaultTargetLang: string;
}

// No service is assumed: the address stays empty until the person gives one. Earlier builds
// stored a made-up example address as the value; it is read as empty.
export const DEFAULT_RWKV_BASE_URL = "";
const FORMER_EXAMPLE_BASE_URL = "https://rwkv-service.example.com";
export const DEFAULT_RWKV_ENDPOINT = "/v1/batch/completions";

export function defaultSettings(): AppSettings {
  return {
    themeMode: "system",
    rwkv: {
      baseUrl: DEFAULT_RWKV_BASE_URL,
      endpoint: DEFAULT_RWKV_ENDPOINT,
      internalToken: "",
      bodyPassword: "",
      timeoutMs: 120000,
      mode: "balanced",
      providerPreference: "local",
      managedRuntimeProfileId: null,
    },
    downloadProxy: { url: "" },
    defaultTargetLang: "zh-CN",
  };
}

const oneOf =
  <T extends string>(...words: T[]) =>
  (v: unknown): v is T =>
    typeof v === "string" && (words as string[]).includes(v);

// Stored fields override the defaults; missing or ill-typed ones keep them. A stored rwkv
// object without providerPreference was written before the local runtime existed and
// reads as the remote service.
function restoreFields(s: StoredFields): AppSettings {
  const settings = defaultSettings();
  if (oneOf("light", "dark", "system")(s.themeMode)) settings.themeMode = s.themeMode;
  if (isObject(s.rwkv)) {
    const r = s.rwkv;
    const rwkv = settings.rwkv;
    if (isString(r.baseUrl) && r.baseUrl !== FORMER_EXAMPLE_BASE_URL) rwkv.baseUrl = r.baseUrl;
    if (isString(r.endpoint)) rwkv.endpoint = r.endpoint;
    if (typeof r.timeoutMs === "number" && Number.isInteger(r.timeoutMs) && r.timeoutMs >= 0)
      rwkv.timeoutMs = r.timeoutMs;
    if (oneOf("fast", "balanced", "coherent")(r.mode)) rwkv.mode = r.mode;
    if (isStringOrNull(r.managedRuntimeProfileId)) rwkv.managedRuntimeProfileId = r.managedRuntimeProfileId;
    rwkv.providerPreference = oneOf("local", "remote-api")(r.providerPreference) ? r.providerPreference : "remote-api";
    // internalToken and bodyPassword are never taken from storage.
  }
  if (isObject(s.downloadProxy) && isString(s.downloadProxy.url)) settings.downloadProxy = { url: s.downloadProxy.url };
  if (isString(s.defaultTargetLang) && s.defaultTargetLang.trim()) settings.defaultTargetLang = s.defaultTargetLang;
  return settings;
}

const settingsSlice: StoredSlice<AppSettings> = {
  defaults: defaultSettings,
  restore: restoreFields,
  fields(settings) {
    const { internalToken: _token, bodyPassword: _password, ...rwkv } = settings.rwkv;
    return {
      themeMode: settings.themeMode,
      rwkv,
      downloadProxy: settings.downloadProxy,
      defaultTargetLang: settings.defaultTargetLang,
    };
  },
};

export function restoreSettings(text: string | null): AppSettings {
  return restoreSlice(settingsSlice, text);
}

export function serializeSettings(settings: AppSettings): string {
  return storedText(settingsSlice.fields(settings));
}

export interface SettingsStore {
  get(): AppSettings;
  update(change: (current: AppSettings) => AppSettings): void;
  patchRwkv(patch: Partial<RwkvSettings>): void;
  // Fills the secrets from the core without writing anything to storage.
  setSecrets(internalToken: string, bodyPassword: string): void;
  // After the local data were cleared: drop the stored key and go back to the defaults.
  reset(): void;
  subscribe(listener: () => void): () => void;
  // Takes the settings another window of the program stored (both windows share the storage
  // but each reads it once), keeping this window's secrets.
  adopt(text: string | null): void;
  rewrite(): void;
  heldBefore(text: string | null): boolean;
}

export function createSettingsStore(storage: Storage | null): SettingsStore {
  const store = createLocalStore(storage, settingsSlice);
  const withSecrets = (settings: AppSettings, internalToken: string, bodyPassword: string) => ({
    ...settings,
    rwkv: { ...settings.rwkv, internalToken, bodyPassword },
  });
  return {
    get: store.get,
    update: store.update,
    reset: store.reset,
    subscribe: store.subscribe,
    rewrite: store.rewrite,
    heldBefore: store.heldBefore,
    patchRwkv(patch) {
      store.update((s) => ({ ...s, rwkv: { ...s.rwkv, ...patch } }));
    },
    setSecrets(internalToken, bodyPassword) {
      store.replace(withSecrets(store.get(), internalToken, bodyPassword));
    },
    adopt(text) {
      const { internalToken, bodyPassword } = store.get().rwkv;
      store.replace(withSecrets(restoreSettings(text), internalToken, bodyPassword));
    },
  };
}

export const settingsStore = createSettingsStore(browserStorage());
followOtherWindows(settingsStore, settingsSlice);

export function useSettings(): AppSettings {
  return useStore(settingsStore);
}
