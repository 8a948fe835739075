import { describe, expect, it } from "vitest";
import type { Pdf2zhStatus } from "../bridge/records";
import { packStatusText } from "./pdfPack";

const status = (state: string, bin: string | null, message: string): Pdf2zhStatus => ({
  state,
  message,
  profile: null,
  paths: { bin, packDir: "/p/pack", logsDir: "/p/logs" },
  installPlan: null,
});

describe("the engine pack's state in words", () => {
  it.each([
    [
      "no engine program",
      status("not-installed", null, "核心的原话。"),
      "尚未安装 PDF 版面处理组件。安装后即可翻译 PDF。",
    ],
    ["a pack that needs an update", status("not-installed", "/p/pack/bin", "需要更新。"), "需要更新。"],
    ["a ready pack", status("installed", "/p/pack/bin", "PDF 版面处理已就绪。"), "PDF 版面处理已就绪。"],
  ])("%s", (_, given, shown) => {
    expect(packStatusText(given)).toBe(shown);
  });
});
