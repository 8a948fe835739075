import { describe, expect, it } from "vitest";
import { pathName } from "./format";

describe("path names", () => {
  it.each([
    ["/tmp/x/gpl-3.txt", "gpl-3.txt"],
    ["/home/u/docs/", "docs"],
    ["C:\\Users\\u\\notes.md", "notes.md"],
    ["plain.txt", "plain.txt"],
  ])("%s reads %s", (path, name) => {
    expect(pathName(path)).toBe(name);
  });
});
