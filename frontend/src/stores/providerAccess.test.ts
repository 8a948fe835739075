import { describe, expect, it } from "vitest";
import { setBridge } from "../bridge";
import { FakeBridge } from "../bridge/fake";
import { sectionOf } from "../lib/messages";
import { NO_REMOTE_ADDRESS, resolveProviderAccess } from "./providerAccess";
import { defaultSettings } from "./settingsStore";

const remote = (baseUrl: string) => {
  const settings = defaultSettings();
  settings.rwkv = { ...settings.rwkv, providerPreference: "remote-api", baseUrl };
  return settings;
};

describe("where a run goes", () => {
  it("sends nothing to a remote service nobody named, and says where to name it", async () => {
    const fake = new FakeBridge();
    setBridge(fake);
    for (const blank of ["", "   "]) {
      const failure = await resolveProviderAccess(remote(blank), () => {}).catch((e: unknown) => e);
      expect(failure).toMatchObject({ message: NO_REMOTE_ADDRESS });
      expect(sectionOf(failure)).toBe("engine");
    }
    expect(fake.calls).toEqual([]);
    await expect(resolveProviderAccess(remote(" http://127.0.0.1:8000 "), () => {})).resolves.toMatchObject({
      provider: "rwkv-lightning-contents",
      baseUrl: "http://127.0.0.1:8000",
    });
  });
});
