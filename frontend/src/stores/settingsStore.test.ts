import { describe, expect, it } from "vitest";
import {
  createSettingsStore,
  defaultSettings,
  restoreSettings,
  serializeSettings,
  SETTINGS_KEY,
} from "./settingsStore";

const stored = (state: unknown) => JSON.stringify({ state, version: 0 });

describe("settings store", () => {
  it("starts from the defaults when nothing is stored or the text is unusable", () => {
    for (const text of [null, "", "not json", "[]", JSON.stringify({ version: 0 }), JSON.stringify({ state: 3 })]) {
      expect(restoreSettings(text), String(text)).toEqual(defaultSettings());
    }
    const d = defaultSettings();
    expect(d.themeMode).toBe("system");
    expect(d.rwkv).toMatchObject({
      endpoint: "/v1/batch/completions",
      internalToken: "",
      bodyPassword: "",
      timeoutMs: 120000,
      mode: "balanced",
      providerPreference: "local",
      managedRuntimeProfileId: null,
    });
    // No made-up service: the address is the person's to give.
    expect(d.rwkv.baseUrl).toBe("");
    expect(
      restoreSettings(JSON.stringify({ rwkv: { baseUrl: "https://rwkv-service.example.com" } })).rwkv.baseUrl,
    ).toBe("");
    expect(d.downloadProxy).toEqual({ url: "" });
    expect(d.defaultTargetLang).toBe("zh-CN");
  });

  it.each([
    ["themeMode", { themeMode: "dark" }, (s: ReturnType<typeof defaultSettings>) => s.themeMode, "dark"],
    [
      "defaultTargetLang",
      { defaultTargetLang: "ja" },
      (s: ReturnType<typeof defaultSettings>) => s.defaultTargetLang,
      "ja",
    ],
    [
      "downloadProxy",
      { downloadProxy: { url: "http://proxy:8080" } },
      (s: ReturnType<typeof defaultSettings>) => s.downloadProxy.url,
      "http://proxy:8080",
    ],
    [
      "rwkv timeout",
      { rwkv: { timeoutMs: 5000, providerPreference: "local" } },
      (s: ReturnType<typeof defaultSettings>) => s.rwkv.timeoutMs,
      5000,
    ],
  ])("a stored %s overrides its default", (_name, state, pick, expected) => {
    expect(pick(restoreSettings(stored(state)))).toEqual(expected);
  });

  it("keeps the defaults of missing or ill-typed fields", () => {
    const s = restoreSettings(
      stored({ themeMode: "purple", rwkv: { baseUrl: "http://x", timeoutMs: "9", providerPreference: "local" } }),
    );
    expect(s.themeMode).toBe("system");
    expect(s.rwkv.baseUrl).toBe("http://x");
    expect(s.rwkv.timeoutMs).toBe(120000);
    expect(s.rwkv.endpoint).toBe("/v1/batch/completions");
    expect(s.defaultTargetLang).toBe("zh-CN");
  });

  it.each([
    ["no rwkv object", {}, "local"],
    ["an rwkv object without providerPreference", { rwkv: { baseUrl: "https://a" } }, "remote-api"],
    ["an rwkv object with an unknown providerPreference", { rwkv: { providerPreference: "cloud" } }, "remote-api"],
    ["an rwkv object with local", { rwkv: { providerPreference: "local" } }, "local"],
    ["an rwkv object with remote-api", { rwkv: { providerPreference: "remote-api" } }, "remote-api"],
  ])("providerPreference with %s reads as %s", (_name, state, expected) => {
    expect(restoreSettings(stored(state)).rwkv.providerPreference).toBe(expected);
  });

  it("never writes the token or the body password to storage, nor reads them from it", () => {
    localStorage.setItem(
      SETTINGS_KEY,
      stored({ rwkv: { internalToken: "old", bodyPassword: "old", providerPreference: "remote-api" } }),
    );
    const store = createSettingsStore(localStorage);
    expect(store.get().rwkv.internalToken).toBe("");
    store.setSecrets("tok-123", "pw-456");
    store.patchRwkv({ baseUrl: "https://b" });
    expect(store.get().rwkv.internalToken).toBe("tok-123");
    const text = localStorage.getItem(SETTINGS_KEY)!;
    expect(text).not.toContain("tok-123");
    expect(text).not.toContain("pw-456");
    expect(text).not.toContain("internalToken");
    const parsed = JSON.parse(text);
    expect(parsed.version).toBe(0);
    expect(parsed.state.rwkv.baseUrl).toBe("https://b");
  });

  it("round-trips what it writes", () => {
    const store = createSettingsStore(localStorage);
    store.update((s) => ({ ...s, themeMode: "light" }));
    const again = createSettingsStore(localStorage).get();
    expect(again.themeMode).toBe("light");
    expect(again.rwkv.providerPreference).toBe("local");
  });

  it("removes the stored key after a data reset and returns to the defaults", () => {
    const store = createSettingsStore(localStorage);
    store.update((s) => ({ ...s, themeMode: "dark" }));
    expect(localStorage.getItem(SETTINGS_KEY)).not.toBeNull();
    let notified = 0;
    store.subscribe(() => notified++);
    store.reset();
    expect(localStorage.getItem(SETTINGS_KEY)).toBeNull();
    expect(store.get()).toEqual(defaultSettings());
    expect(notified).toBe(1);
    expect(createSettingsStore(localStorage).get()).toEqual(defaultSettings());
  });
});

describe("settings shared between the two windows", () => {
  it("takes what the other window stored and keeps its own secrets", () => {
    const store = createSettingsStore(null);
    store.setSecrets("tok", "pw");
    const other = defaultSettings();
    other.rwkv.providerPreference = "remote-api";
    other.themeMode = "dark";
    store.adopt(serializeSettings(other));
    expect(store.get().rwkv).toMatchObject({
      providerPreference: "remote-api",
      internalToken: "tok",
      bodyPassword: "pw",
    });
    expect(store.get().themeMode).toBe("dark");
  });
});
