import { describe, expect, it } from "vitest";
import { setBridge } from "../bridge";
import { FakeBridge } from "../bridge/fake";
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
      await expect(resolveProviderAccess(remote(blank), () => {})).rejects.toThrow(NO_REMOTE_ADDRESS);
    }
    expect(fake.calls).toEqual([]);
    await expect(resolveProviderAccess(remote(" http://127.0.0.1:8000 "), () => {})).resolves.toMatchObject({
      provider: "rwkv-lightning-contents",
      baseUrl: "http://127.0.0.1:8000",
    });
  });
});
