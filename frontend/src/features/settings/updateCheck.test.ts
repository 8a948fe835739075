import { describe, expect, it } from "vitest";
import { NO_UPDATE_SERVICE, updateErrorText } from "./updateCheck";

describe("update check without a service", () => {
  it.each([
    ["request failed: Could not resolve host: updates.velmora.invalid", NO_UPDATE_SERVICE],
    ["no update endpoint is configured", NO_UPDATE_SERVICE],
    ["Command plugin:updater|check not found", "此版本没有配置更新服务，无法检查更新。"],
    ["update server answered HTTP 500", "update server answered HTTP 500"],
  ])("%s", (raw, said) => {
    expect(updateErrorText(raw)).toBe(said);
  });
});
