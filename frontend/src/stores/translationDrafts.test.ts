import { expect, it, vi } from "vitest";
import { holdTranslationDraft } from "./translationDrafts";

// The page read again from the same storage is what the next start of the program sees.
async function afterRestart() {
  vi.resetModules();
  return import("./translationDrafts");
}

it("keeps a half-typed translation across a restart of the page until it is given up", async () => {
  holdTranslationDraft("job-1", { segmentId: "s1", text: "半句" });
  holdTranslationDraft("job-2", { segmentId: "s9", text: "另一段" });
  const restarted = await afterRestart();
  expect(restarted.translationDraft("job-1")).toEqual({ segmentId: "s1", text: "半句" });

  restarted.holdTranslationDraft("job-1", null);
  const again = await afterRestart();
  expect(again.translationDraft("job-1")).toBeNull();
  expect(again.translationDraft("job-2")).toEqual({ segmentId: "s9", text: "另一段" });
});
