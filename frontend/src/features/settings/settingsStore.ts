// The page's settings, kept in the web view's local storage under one key. The remote
// service's token and body password are held in memory only: the core keeps them.
import { useSyncExternalStore } from "react";
import type { SpeedMode } from "../../lib/provider";

export type { SpeedMode };

export const SETTINGS_KEY = "velmora-app-settings";
const SETTINGS_VERSION = 0;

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

export interface LangPair {
  sourceLang: string | null;
  targetLang: string;
}

// A text run this page started and has not seen end: if the program dies meanwhile, what it
// did not finish reads as interrupted after the restart (the core reads it back as pending).
export interface UnfinishedRun {
  translationFileId: string;
  segmentIds: string[];
}

export interface AppSettings {
  themeMode: ThemeMode;
  rwkv: RwkvSettings;
  downloadProxy: { url: string };
  defaultTargetLang: string;
  activeJobId: string | null;
  activeFileId: string | null;
  activeSourceFileId: string | null;
  activeTranslationFileId: string | null;
  activeFileIdByJobId: Record<string, string>;
  activeSourceFileIdByJobId: Record<string, string>;
  activeTranslationFileIdBySourceKey: Record<string, string>;
  langByJobId: Record<string, LangPair>;
  unfinishedRuns: Record<string, UnfinishedRun>;
}

export const DEFAULT_RWKV_BASE_URL = "https://rwkv-service.example.com";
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
    activeJobId: null,
    activeFileId: null,
    activeSourceFileId: null,
    activeTranslationFileId: null,
    activeFileIdByJobId: {},
    activeSourceFileIdByJobId: {},
    activeTranslationFileIdBySourceKey: {},
    langByJobId: {},
    unfinishedRuns: {},
  };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);
const isString = (v: unknown): v is string => typeof v === "string";
const isStringOrNull = (v: unknown): v is string | null => v === null || typeof v === "string";
const oneOf =
  <T extends string>(...words: T[]) =>
  (v: unknown): v is T =>
    typeof v === "string" && (words as string[]).includes(v);

function stringMap(v: unknown): Record<string, string> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(v)) if (isString(value)) out[k] = value;
  return out;
}

function langMap(v: unknown): Record<string, LangPair> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, LangPair> = {};
  for (const [k, value] of Object.entries(v)) {
    if (isObject(value) && isString(value.targetLang) && isStringOrNull(value.sourceLang ?? null)) {
      out[k] = { sourceLang: (value.sourceLang as string | null | undefined) ?? null, targetLang: value.targetLang };
    }
  }
  return out;
}

function runMap(v: unknown): Record<string, UnfinishedRun> | undefined {
  if (!isObject(v)) return undefined;
  const out: Record<string, UnfinishedRun> = {};
  for (const [k, value] of Object.entries(v)) {
    if (isObject(value) && isString(value.translationFileId) && Array.isArray(value.segmentIds)) {
      out[k] = { translationFileId: value.translationFileId, segmentIds: value.segmentIds.filter(isString) };
    }
  }
  return out;
}

// Stored fields override the defaults; missing or ill-typed ones keep them. A stored rwkv
// object without providerPreference was written before the local runtime existed and
// reads as the remote service.
export function restoreSettings(text: string | null): AppSettings {
  const settings = defaultSettings();
  if (text === null) return settings;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return settings;
  }
  if (!isObject(parsed) || !isObject(parsed.state)) return settings;
  const s = parsed.state;

  if (oneOf("light", "dark", "system")(s.themeMode)) settings.themeMode = s.themeMode;
  if (isObject(s.rwkv)) {
    const r = s.rwkv;
    const rwkv = settings.rwkv;
    if (isString(r.baseUrl)) rwkv.baseUrl = r.baseUrl;
    if (isString(r.endpoint)) rwkv.endpoint = r.endpoint;
    if (typeof r.timeoutMs === "number" && Number.isInteger(r.timeoutMs) && r.timeoutMs >= 0) rwkv.timeoutMs = r.timeoutMs;
    if (oneOf("fast", "balanced", "coherent")(r.mode)) rwkv.mode = r.mode;
    if (isStringOrNull(r.managedRuntimeProfileId)) rwkv.managedRuntimeProfileId = r.managedRuntimeProfileId;
    rwkv.providerPreference = oneOf("local", "remote-api")(r.providerPreference) ? r.providerPreference : "remote-api";
    // internalToken and bodyPassword are never taken from storage.
  }
  if (isObject(s.downloadProxy) && isString(s.downloadProxy.url)) settings.downloadProxy = { url: s.downloadProxy.url };
  if (isString(s.defaultTargetLang) && s.defaultTargetLang.trim()) settings.defaultTargetLang = s.defaultTargetLang;
  for (const key of ["activeJobId", "activeFileId", "activeSourceFileId", "activeTranslationFileId"] as const) {
    if (isStringOrNull(s[key])) settings[key] = s[key] as string | null;
  }
  for (const key of ["activeFileIdByJobId", "activeSourceFileIdByJobId", "activeTranslationFileIdBySourceKey"] as const) {
    const map = stringMap(s[key]);
    if (map) settings[key] = map;
  }
  const langs = langMap(s.langByJobId);
  if (langs) settings.langByJobId = langs;
  const unfinished = runMap(s.unfinishedRuns);
  if (unfinished) settings.unfinishedRuns = unfinished;
  return settings;
}

export function serializeSettings(settings: AppSettings): string {
  const { internalToken: _token, bodyPassword: _password, ...rwkv } = settings.rwkv;
  return JSON.stringify({ state: { ...settings, rwkv }, version: SETTINGS_VERSION });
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
}

export function createSettingsStore(storage: Storage | null): SettingsStore {
  const read = () => {
    try {
      return storage?.getItem(SETTINGS_KEY) ?? null;
    } catch {
      return null;
    }
  };
  let current = restoreSettings(read());
  const listeners = new Set<() => void>();
  const notify = () => listeners.forEach((l) => l());
  const persist = () => {
    try {
      storage?.setItem(SETTINGS_KEY, serializeSettings(current));
    } catch {
      // A full or unavailable storage leaves the settings in memory for this session.
    }
  };
  return {
    get: () => current,
    update(change) {
      current = change(current);
      persist();
      notify();
    },
    patchRwkv(patch) {
      this.update((s) => ({ ...s, rwkv: { ...s.rwkv, ...patch } }));
    },
    setSecrets(internalToken, bodyPassword) {
      current = { ...current, rwkv: { ...current.rwkv, internalToken, bodyPassword } };
      notify();
    },
    reset() {
      try {
        storage?.removeItem(SETTINGS_KEY);
      } catch {
        // nothing stored to remove
      }
      current = defaultSettings();
      notify();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    adopt(text) {
      const { internalToken, bodyPassword } = current.rwkv;
      const next = restoreSettings(text);
      current = { ...next, rwkv: { ...next.rwkv, internalToken, bodyPassword } };
      notify();
    },
  };
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export const settingsStore = createSettingsStore(browserStorage());

if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key === SETTINGS_KEY) settingsStore.adopt(e.newValue);
  });
}

export function useSettings(): AppSettings {
  return useSyncExternalStore(settingsStore.subscribe, settingsStore.get);
}
