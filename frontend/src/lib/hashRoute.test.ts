import { describe, expect, it } from "vitest";
import { parseRoute, routeHash } from "./hashRoute";

describe("routes", () => {
  it.each([
    ["", { name: "home" }],
    ["#/", { name: "home" }],
    ["#/settings", { name: "settings" }],
    ["#/settings/engine", { name: "settings", section: "engine" }],
    ["#/settings/pdf", { name: "settings", section: "pdf" }],
    ["#/settings/nowhere", { name: "home" }],
    ["#/preview/job-1/sources/file-1", { name: "preview-source", jobId: "job-1", sourceFileId: "file-1" }],
    [
      "#/preview/job-1/translations/tr-file-1-zh-cn",
      { name: "preview-translation", jobId: "job-1", translationFileId: "tr-file-1-zh-cn" },
    ],
    ["#/unknown", { name: "home" }],
  ])("%s", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
    if (hash.length > 2 && route.name !== "home") expect(routeHash(parseRoute(hash))).toBe(hash);
  });
});
