import { describe, expect, it } from "vitest";
import { parseInline, reflowMarkdownText, reflowPlainText } from "./inlineText";

describe("inline text", () => {
  it.each([
    ["plain", [{ kind: "text", text: "plain" }]],
    [
      "将文件**拖入窗口**，",
      [
        { kind: "text", text: "将文件" },
        { kind: "strong", children: [{ kind: "text", text: "拖入窗口" }] },
        { kind: "text", text: "，" },
      ],
    ],
    [
      "支持 `.md`、`.txt`",
      [
        { kind: "text", text: "支持 " },
        { kind: "code", text: ".md" },
        { kind: "text", text: "、" },
        { kind: "code", text: ".txt" },
      ],
    ],
    ["`**not bold**`", [{ kind: "code", text: "**not bold**" }]],
    [
      "*em* and _em_",
      [
        { kind: "em", children: [{ kind: "text", text: "em" }] },
        { kind: "text", text: " and " },
        { kind: "em", children: [{ kind: "text", text: "em" }] },
      ],
    ],
    ["snake_case_name stays", [{ kind: "text", text: "snake_case_name stays" }]],
    ["[site](https://x.test)", [{ kind: "link", href: "https://x.test", children: [{ kind: "text", text: "site" }] }]],
    [
      "see [`EventEmitter`][] and [the guide][guide]",
      [
        { kind: "text", text: "see " },
        { kind: "link", href: "EventEmitter", children: [{ kind: "code", text: "EventEmitter" }] },
        { kind: "text", text: " and " },
        { kind: "link", href: "guide", children: [{ kind: "text", text: "the guide" }] },
      ],
    ],
    ["[x] [y]", [{ kind: "text", text: "[x] [y]" }]],
    ["**unclosed and 2 * 3", [{ kind: "text", text: "**unclosed and 2 * 3" }]],
    ["\\*literal\\*", [{ kind: "text", text: "*literal*" }]],
  ])("%s", (text, pieces) => {
    expect(parseInline(text)).toEqual(pieces);
  });

  it("reflows hard line breaks inside a plain-text paragraph and keeps paragraph breaks", () => {
    expect(reflowPlainText("one line\n  goes on\nhere\n\nnext")).toBe("one line goes on here\n\nnext");
  });

  it("reflows a wrapped Markdown item or paragraph, keeping the writer's hard breaks", () => {
    expect(reflowMarkdownText("was first\n  issued in 2021\nand was issued.")).toBe(
      "was first issued in 2021 and was issued.",
    );
    expect(reflowMarkdownText("line one  \nline two\\\nthree\n\nnext")).toBe("line one\nline two\nthree\n\nnext");
  });
});
