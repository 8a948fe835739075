import { describe, expect, it } from "vitest";
import { readSidebarOpen, sidebarCookie } from "./cookie";

describe("sidebar cookie", () => {
  it("reads the state and writes it for seven days on /", () => {
    expect(readSidebarOpen("")).toBe(true);
    expect(readSidebarOpen("a=1; sidebar_state=false")).toBe(false);
    expect(sidebarCookie(true)).toBe("sidebar_state=true; path=/; max-age=604800");
  });
});
