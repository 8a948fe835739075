import { describe, expect, it } from "vitest";
import { exportFileName, exportFormat } from "./exportName";

describe("export file names", () => {
  it.each([
    ["notes/intro.md", "markdown", "zh-CN", "bilingual", "intro.zh-CN.bilingual.md"],
    ["a.TXT", "txt", "en", "translation", "a.en.txt"],
    ["report.pdf", "pdf", "ja", "translation", "report.ja.pdf"],
    ["欢迎使用 Velmora.md", "markdown", "en", "translation", "欢迎使用 Velmora.en.md"],
    ["x.markdown.md", "markdown", "fr", "translation", "x.markdown.fr.md"],
  ] as const)("%s (%s) to %s as %s", (path, format, lang, kind, expected) => {
    expect(exportFileName(path, format, lang, kind)).toBe(expected);
  });
  it("uses txt for every other format", () => {
    expect(exportFormat("html")).toBe("txt");
  });
});
