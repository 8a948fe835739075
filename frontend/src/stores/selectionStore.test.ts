import { describe, expect, it } from "vitest";
import { LOCAL_STATE_KEY } from "./localState";
import { createSelectionStore, defaultSelection, restoreSelection, selectionStore } from "./selectionStore";
import { createSettingsStore, settingsStore } from "./settingsStore";

const stored = (state: unknown) => JSON.stringify({ state, version: 0 });

describe("selection store", () => {
  it("starts with nothing open", () => {
    const d = defaultSelection();
    expect(d.activeJobId).toBeNull();
    expect(d.langByJobId).toEqual({});
    expect(restoreSelection(null)).toEqual(d);
    expect(restoreSelection("not json")).toEqual(d);
  });

  it.each([
    ["activeJobId", { activeJobId: "job-1" }, (s: ReturnType<typeof defaultSelection>) => s.activeJobId, "job-1"],
    [
      "langByJobId",
      { langByJobId: { "job-1": { sourceLang: "en", targetLang: "fr" } } },
      (s: ReturnType<typeof defaultSelection>) => s.langByJobId["job-1"],
      { sourceLang: "en", targetLang: "fr" },
    ],
  ])("a stored %s overrides its default", (_name, state, pick, expected) => {
    expect(pick(restoreSelection(stored(state)))).toEqual(expected);
  });

  it("round-trips what it writes", () => {
    const store = createSelectionStore(localStorage);
    store.update((s) => ({ ...s, activeTranslationFileIdBySourceKey: { "job-1:file-1": "tr-file-1-zh-cn" } }));
    const again = createSelectionStore(localStorage).get();
    expect(again.activeTranslationFileIdBySourceKey).toEqual({ "job-1:file-1": "tr-file-1-zh-cn" });
  });

  // The settings and the selection share one stored key: neither may drop the other's fields.
  it("keeps the settings' fields when it writes, and only its own go on a reset", () => {
    const settings = createSettingsStore(localStorage);
    const selection = createSelectionStore(localStorage);
    settings.update((s) => ({ ...s, themeMode: "dark" }));
    selection.update((s) => ({ ...s, activeJobId: "job-9" }));
    settings.update((s) => ({ ...s, defaultTargetLang: "ja" }));
    const state = JSON.parse(localStorage.getItem(LOCAL_STATE_KEY)!).state;
    expect(state).toMatchObject({ themeMode: "dark", defaultTargetLang: "ja", activeJobId: "job-9" });
    selection.reset();
    expect(createSettingsStore(localStorage).get().themeMode).toBe("dark");
    expect(createSelectionStore(localStorage).get().activeJobId).toBeNull();
    settings.reset();
    expect(localStorage.getItem(LOCAL_STATE_KEY)).toBeNull();
  });

  // What the other window's write does here: the storage already holds it when the event comes.
  const otherWindowWrites = (oldValue: string | null, newValue: string | null) => {
    if (newValue === null) localStorage.removeItem(LOCAL_STATE_KEY);
    else localStorage.setItem(LOCAL_STATE_KEY, newValue);
    window.dispatchEvent(new StorageEvent("storage", { key: LOCAL_STATE_KEY, oldValue, newValue }));
  };

  it("keeps this window's settings when the other window wrote its selection from a copy without them", () => {
    settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9" });
    const ours = localStorage.getItem(LOCAL_STATE_KEY);
    otherWindowWrites(ours, stored({ ...defaultSelection(), activeJobId: "job-welcome" }));
    expect(settingsStore.get().rwkv).toMatchObject({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9" });
    expect(selectionStore.get().activeJobId).toBe("job-welcome");
    // Both are stored again, for the other window and the next start.
    const again = localStorage.getItem(LOCAL_STATE_KEY);
    expect(createSettingsStore(localStorage).get().rwkv.providerPreference).toBe("remote-api");
    expect(createSelectionStore(localStorage).get().activeJobId).toBe("job-welcome");
    // A write that left the selection as it was keeps this window's own, not yet stored one.
    selectionStore.update((s) => ({ ...s, activeJobId: "job-2" }));
    otherWindowWrites(again, again!.replace("http://127.0.0.1:9", "http://127.0.0.1:10"));
    expect(settingsStore.get().rwkv.baseUrl).toBe("http://127.0.0.1:10");
    expect(selectionStore.get().activeJobId).toBe("job-2");
    // Its copy a few keystrokes behind: the address typed here stays as typed.
    const behind = localStorage.getItem(LOCAL_STATE_KEY)!;
    settingsStore.patchRwkv({ baseUrl: "http://127.0.0.1:1" });
    settingsStore.patchRwkv({ baseUrl: "http://127.0.0.1:12" });
    const typed = localStorage.getItem(LOCAL_STATE_KEY);
    otherWindowWrites(typed, behind.replace('"activeJobId":"job-welcome"', '"activeJobId":"job-3"'));
    expect(settingsStore.get().rwkv.baseUrl).toBe("http://127.0.0.1:12");
    expect(selectionStore.get().activeJobId).toBe("job-3");
    expect(createSettingsStore(localStorage).get().rwkv.baseUrl).toBe("http://127.0.0.1:12");
  });

  it("follows the other window's change and its reset of the settings", () => {
    settingsStore.update((s) => ({ ...s, themeMode: "dark" }));
    selectionStore.update((s) => ({ ...s, activeJobId: "job-1" }));
    const before = localStorage.getItem(LOCAL_STATE_KEY)!;
    const state = JSON.parse(before).state;
    const changed = stored({ ...state, themeMode: "light" });
    otherWindowWrites(before, changed);
    expect(settingsStore.get().themeMode).toBe("light");
    const { themeMode: _t, rwkv: _r, downloadProxy: _d, defaultTargetLang: _l, ...selectionOnly } = state;
    otherWindowWrites(changed, stored(selectionOnly));
    expect(settingsStore.get().themeMode).toBe("system");
    expect(createSettingsStore(localStorage).get().themeMode).toBe("system");
    expect(selectionStore.get().activeJobId).toBe("job-1");
  });
});
