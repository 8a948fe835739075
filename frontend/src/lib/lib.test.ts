import { describe, expect, it } from "vitest";
import { exportFileName, exportFormat } from "./exportName";
import { parseRoute, routeHash } from "./hashRoute";
import { readSidebarOpen, sidebarCookie } from "./cookie";
import { providerFromEndpoint } from "./provider";
import { buildRows, runnableSegmentIds, segmentsWithTranslations } from "./segments";
import type { Segment, TranslationSegment, VelmoraDocument } from "../bridge/records";
import { revisionEntries } from "../features/document/RevisionsPanel";
import { NO_UPDATE_SERVICE, updateErrorText } from "../features/settings/updateCheck";
import { profileStatus, runtimeStatus, textJob, translationFor } from "../testing/builders";
import { parseInline, reflowMarkdownText, reflowPlainText } from "./inlineText";
import {
  installFailureAdvice,
  MODEL_NOT_DOWNLOADABLE,
  PACK_NOT_DOWNLOADABLE,
  offeredProfile,
  runningRuntime,
  runtimeAdvice,
  serviceLabel,
  sourceLabel,
} from "./runtime";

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

describe("sidebar cookie", () => {
  it("reads the state and writes it for seven days on /", () => {
    expect(readSidebarOpen("")).toBe(true);
    expect(readSidebarOpen("a=1; sidebar_state=false")).toBe(false);
    expect(sidebarCookie(true)).toBe("sidebar_state=true; path=/; max-age=604800");
  });
});

describe("provider of the remote service", () => {
  it.each([
    ["/v1/batch/completions", "rwkv-lightning-contents"],
    ["/completion", "llama-cpp-chat-completions"],
    [" /v1/batch/chat ", "rwkv-mobile-batch-chat"],
    ["/custom", "rwkv-lightning-contents"],
  ])("%s", (endpoint, provider) => expect(providerFromEndpoint(endpoint)).toBe(provider));
});

const seg = (id: string, blockId: string, p: Partial<Segment> = {}): Segment => ({
  id,
  blockId,
  fileId: "file-1",
  order: 1,
  sourceText: "text " + id,
  translatedText: null,
  sourceLang: "en",
  targetLang: "zh-CN",
  kind: "paragraph",
  preserveWhitespace: true,
  status: "pending",
  blockOrder: 1,
  segmentIndexInBlock: 0,
  error: null,
  translationHistory: [],
  ...p,
});
const tr = (
  id: string,
  status: string,
  text: string | null = null,
  error: string | null = null,
): TranslationSegment => ({
  sourceSegmentId: id,
  translatedText: text,
  targetLang: "zh-CN",
  status,
  error,
  translationHistory: [],
});
const doc: VelmoraDocument = {
  schemaVersion: 1,
  id: "document-j",
  filename: "a.md",
  format: "markdown",
  sourceLang: "en",
  targetLang: "zh-CN",
  files: [],
  extractionStatus: "done",
  blocks: [
    {
      id: "b2",
      fileId: "file-1",
      type: "paragraph",
      sourceText: "second",
      translatedText: null,
      shouldTranslate: true,
      order: 3,
      path: null,
      style: null,
      status: "pending",
    },
    {
      id: "b1",
      fileId: null,
      type: "heading",
      sourceText: "first",
      translatedText: null,
      shouldTranslate: true,
      order: 1,
      path: null,
      style: null,
      status: "pending",
    },
    {
      id: "blank",
      fileId: "file-1",
      type: "metadata",
      sourceText: "",
      translatedText: null,
      shouldTranslate: false,
      order: 2,
      path: null,
      style: null,
      status: "skipped",
    },
    {
      id: "code",
      fileId: "file-1",
      type: "code",
      sourceText: "```x```",
      translatedText: null,
      shouldTranslate: false,
      order: 4,
      path: null,
      style: null,
      status: "skipped",
    },
    {
      id: "other",
      fileId: "file-2",
      type: "paragraph",
      sourceText: "elsewhere",
      translatedText: null,
      shouldTranslate: true,
      order: 5,
      path: null,
      style: null,
      status: "pending",
    },
  ],
};

describe("document rows", () => {
  const segments = [
    seg("b2-segment-2", "b2", { segmentIndexInBlock: 1, order: 3 }),
    seg("b2-segment-1", "b2", { order: 2 }),
    seg("b1-segment-1", "b1", { fileId: null }),
    seg("other-segment-1", "other", { fileId: "file-2" }),
  ];
  const translations = [
    tr("b1-segment-1", "done", "第一"),
    tr("b2-segment-1", "failed", null, "HTTP 500"),
    tr("b2-segment-2", "edited", "改"),
  ];

  it("pairs each segment of the file with its translation in reading order", () => {
    const rows = buildRows(doc, segments, translations, "file-1");
    expect(rows.map((r) => [r.key, r.status, r.translatedText, r.error])).toEqual([
      ["b1-segment-1", "done", "第一", null],
      ["b2-segment-1", "failed", null, "HTTP 500"],
      ["b2-segment-2", "edited", "改", null],
      ["code", "skipped", null, null],
    ]);
  });

  it("runs unfinished segments, or every translatable one when forced", () => {
    const rows = buildRows(doc, segments, translations, "file-1");
    expect(runnableSegmentIds(rows, false)).toEqual(["b2-segment-1"]);
    expect(runnableSegmentIds(rows, true)).toEqual(["b1-segment-1", "b2-segment-1", "b2-segment-2"]);
  });

  it("copies the translations onto the segments of the file only", () => {
    const out = segmentsWithTranslations(segments, translations, "file-1");
    expect(out.find((s) => s.id === "b1-segment-1")).toMatchObject({ translatedText: "第一", status: "done" });
    expect(out.find((s) => s.id === "other-segment-1")).toEqual(segments[3]);
  });
});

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

describe("runtime status", () => {
  const lightning = profileStatus("lightning", "unsupported");
  it.each([
    [
      "the first candidate this machine can run",
      [lightning, profileStatus("llama", "not-installed")],
      null,
      "linux-x64-llamacpp-vulkan",
    ],
    [
      "the chosen one when it can run",
      [profileStatus("lightning", "installed"), profileStatus("llama", "installed")],
      "linux-x64-llamacpp-vulkan",
      "linux-x64-llamacpp-vulkan",
    ],
    [
      "never a chosen one that cannot run",
      [lightning, profileStatus("llama", "stopped")],
      "linux-x64-rwkv-lightning-cuda",
      "linux-x64-llamacpp-vulkan",
    ],
    ["nothing when none can run", [lightning], null, null],
  ] as const)("offers %s", (_name, entries, chosen, offered) => {
    expect(offeredProfile(runtimeStatus([...entries]), chosen)?.profile.id ?? null).toBe(offered);
  });

  it("finds the running runtime with its own address and provider, whichever profile was asked for", () => {
    const status = runtimeStatus([lightning, profileStatus("llama", "ready", "http://127.0.0.1:41000")]);
    expect(runningRuntime(status)).toEqual({
      baseUrl: "http://127.0.0.1:41000",
      providerId: "llama-cpp-chat-completions",
      profileId: "linux-x64-llamacpp-vulkan",
    });
    expect(runningRuntime(runtimeStatus([profileStatus("llama", "stopped")]))).toBeNull();
  });

  it.each([
    ["not-installed", /尚未安装（缺少：运行时程序包、翻译模型）/, ["install", "remote"]],
    ["stopped", /没有运行/, ["start", "remote"]],
    ["unsupported", /NVIDIA/, ["remote"]],
  ] as const)("advises on %s", (state, text, steps) => {
    const advice = runtimeAdvice(profileStatus(state === "unsupported" ? "lightning" : "llama", state));
    expect(advice.text).toMatch(text);
    expect(advice.steps).toEqual(steps);
  });

  it.each([
    ["file:///home/u/pack.tar.gz", "本地文件 /home/u/pack.tar.gz"],
    ["https://user:secret@hub.example/a/b/model.gguf?download=true", "hub.example · model.gguf"],
    [null, null],
  ])("shows the source %s without credentials", (url, label) => {
    expect(sourceLabel(url)).toBe(label);
  });
});

describe("install failures", () => {
  it.each([
    [
      "运行包 SHA256 未知：请在安装选项 runtimePackSha256 或环境变量 VELMORA_RWKV_RUNTIME_PACK_SHA256 中提供。",
      PACK_NOT_DOWNLOADABLE,
    ],
    [
      "运行包大小未知：请在安装选项 runtimePackSizeBytes 或环境变量 VELMORA_RWKV_RUNTIME_PACK_SIZE_BYTES 中提供。",
      PACK_NOT_DOWNLOADABLE,
    ],
    [
      "模型 SHA256 未知：请在安装选项 modelSha256 或环境变量 VELMORA_RWKV_MODEL_SHA256 中提供。",
      MODEL_NOT_DOWNLOADABLE,
    ],
    [
      "找不到模型文件 /m.gguf：请检查安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL。",
      "找不到模型文件 /m.gguf：请检查「模型文件或地址」。",
    ],
    [
      "download failed: Could not resolve host: hub.example",
      "download failed: Could not resolve host: hub.example\n请检查网络或下载代理后重试，也可以改用本地文件安装。",
    ],
    ["已有安装任务在进行中。", "已有安装任务在进行中。\n请等待当前安装结束，或先取消它。"],
  ])("%s", (raw, said) => {
    expect(installFailureAdvice(raw)).toBe(said);
  });
});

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

describe("revision entries", () => {
  it("lists a revision's segments in document order and marks what changed since", () => {
    const bundle = textJob("job-r", ["one", "two", "three"]);
    const [a, b, c] = bundle.segments.map((s) => s.id);
    const revision = {
      id: "rev",
      jobId: "job-r",
      fileId: "file-1",
      createdAt: "1",
      sourceLang: "en",
      targetLang: "zh-CN",
      reason: "file-retranslation",
      scopeBlockIds: null,
      segmentTranslations: { [c]: "三", gone: "旧", [a]: "一", [b]: "二" },
    };
    const now = translationFor(bundle, [{ translatedText: "一" }, { translatedText: "贰" }, {}]).segments;
    expect(revisionEntries(revision, bundle.segments, now).map((e) => [e.source, e.saved, e.changed])).toEqual([
      ["one", "一", false],
      ["two", "二", true],
      ["three", "三", true],
      ["gone", "旧", true],
    ]);
  });
});

describe("the engine in the status bar", () => {
  const local = (state: Parameters<typeof profileStatus>[1], url: string | null = null) =>
    runtimeStatus([profileStatus("lightning", "unsupported"), profileStatus("llama", state, url)]);
  it.each([
    [
      "the remote service by its address",
      "remote-api",
      "http://10.0.0.2:8000",
      null,
      "远程服务 · http://10.0.0.2:8000",
    ],
    ["a remote service without an address", "remote-api", "  ", null, "远程服务 · 尚未填写地址"],
    ["the local runtime before its state is read", "local", "", null, "本地运行时"],
    ["a runtime the onboarding skipped", "local", "", local("not-installed"), "本地运行时 · 未安装"],
    ["an installed runtime that is stopped", "local", "", local("stopped"), "本地运行时 · 已停止"],
    ["a running runtime", "local", "", local("ready", "http://127.0.0.1:41000"), "本地运行时 · 运行中"],
    [
      "a machine that can run none",
      "local",
      "",
      runtimeStatus([profileStatus("lightning", "unsupported")]),
      "本地运行时 · 此设备不支持",
    ],
  ] as const)("says %s", (_name, preference, url, status, label) => {
    expect(serviceLabel(preference, url, status, null)).toBe(label);
  });
});
