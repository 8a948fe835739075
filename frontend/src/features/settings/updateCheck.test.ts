import { describe, expect, it } from "vitest";
import { commandNotFound, failure } from "../../bridge/fake";
import { NO_UPDATE_SERVICE, updateErrorText } from "./updateCheck";

describe("update check without a service", () => {
  it.each([
    [failure("update-service-missing", "update request failed: Could not resolve host: u.invalid"), NO_UPDATE_SERVICE],
    [failure("update-service-missing", "no update endpoint is configured"), NO_UPDATE_SERVICE],
    [commandNotFound("plugin:updater|check"), "此版本没有配置更新服务，无法检查更新。"],
    // Only the code says there is no service: the same words from a real service stay as they are.
    [failure("generic", "no update endpoint is configured"), "no update endpoint is configured"],
    ["update server answered HTTP 500", "update server answered HTTP 500"],
  ])("%o", (rejected, said) => {
    expect(updateErrorText(rejected)).toBe(said);
  });
});
