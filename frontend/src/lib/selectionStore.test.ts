import { describe, expect, it } from "vitest";
import { LOCAL_STATE_KEY } from "./localState";
import { createSelectionStore, defaultSelection, restoreSelection } from "./selectionStore";
import { createSettingsStore } from "./settingsStore";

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
});
