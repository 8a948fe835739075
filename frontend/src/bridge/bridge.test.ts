import { describe, expect, it } from "vitest";
import { bridge, errorCode, errorText, failureOf, invoke, listen, setBridge, windowLabel } from "./index";
import { commandNotFound, failure, FakeBridge } from "./fake";
import { shellBridge } from "./shell";
import * as commands from "./commands";
import { invokeCommand } from "./generated/commands";

describe("bridge", () => {
  it("answers a missing command with the shell's coded not-found reply, which the page never shows raw", async () => {
    setBridge(new FakeBridge());
    await expect(invoke("no_such_command")).rejects.toEqual({
      code: "command-not-found",
      message: "Command no_such_command not found",
      detail: "no_such_command",
    });
    await commands.getRemoteApiSecrets().then(
      () => expect.unreachable(),
      (e) => expect(errorText(e)).toBe("此版本无法在本机保存远程服务的令牌与密码；本次运行仍会使用你填写的值。"),
    );
  });

  it.each([
    ["get_managed_rwkv_runtime_status", /本地翻译运行时.*远程翻译服务/],
    ["install_pdf2zh_pack", /PDF 处理组件.*跳过/],
    ["get_velmora_pdf_snapshot", /PDF 的逐页翻译/],
    ["start_rwkv_translation_run", /翻译服务/],
    ["plugin:updater|check", /更新服务/],
    ["something_else", /此版本暂不提供这项功能/],
  ])("says in Chinese what a missing %s means and what to do", (command, text) => {
    const said = errorText(commandNotFound(command));
    expect(said).toMatch(text);
    expect(said).not.toMatch(/not found|Command|_/);
  });

  it("says a refused plug-in command in Chinese and leaves every other text as the core wrote it", () => {
    const refused = failure("command-not-allowed", "Command plugin:window|set_title not allowed by ACL", "x");
    expect(errorText(refused)).toBe("此窗口不允许这项操作。");
    // The code decides, never the words: a core text that reads like the shell's reply is shown.
    expect(errorText(failure("generic", "Command pdf_x not found"))).toBe("Command pdf_x not found");
    expect(errorText(failure("cancelled", "这份 PDF 加了密码。"))).toBe("这份 PDF 加了密码。");
  });

  it.each([
    ["a coded failure", failure("pdf-run-busy", "已有 PDF 翻译正在进行。"), "pdf-run-busy", "已有 PDF 翻译正在进行。"],
    ["a bare text", "项目索引不存在。", "generic", "项目索引不存在。"],
    ["a thrown Error", new Error("boom"), "generic", "boom"],
    ["a code the core does not list", { code: "made-up", message: "m" }, "generic", "m"],
    ["an object without a text", { code: "cancelled" }, "generic", '{"code":"cancelled"}'],
  ])("reads %s as its code and text", (_, rejected, code, message) => {
    expect(errorCode(rejected)).toBe(code);
    expect(failureOf(rejected).message).toBe(message);
  });

  it("passes a command's error text through unchanged", async () => {
    const fake = new FakeBridge().on("load_velmora_job", () => {
      throw "项目索引不存在。";
    });
    setBridge(fake);
    await expect(commands.loadJob("job-1")).rejects.toBe("项目索引不存在。");
    expect(fake.callsOf("load_velmora_job")).toEqual([{ jobId: "job-1" }]);
  });

  it.each([
    [
      "a run over the RWKV service",
      () =>
        commands.startRwkvRun({
          runId: "run-1",
          jobId: "j",
          translationFileId: "tr",
          sourceSegmentIds: ["s1"],
          baseUrl: "http://h",
          endpoint: "/v1/batch/completions",
          internalToken: "t",
          bodyPassword: "p",
          timeoutMs: 1000,
          sourceLang: null,
          targetLang: "zh-CN",
          batchSize: 8,
        }),
      "start_rwkv_translation_run",
      {
        request: {
          runId: "run-1",
          jobId: "j",
          translationFileId: "tr",
          sourceSegmentIds: ["s1"],
          baseUrl: "http://h",
          endpoint: "/v1/batch/completions",
          internalToken: "t",
          bodyPassword: "p",
          timeoutMs: 1000,
          sourceLang: null,
          targetLang: "zh-CN",
          batchSize: 8,
        },
      },
    ],
    [
      "a llama.cpp run carries no service credentials",
      () =>
        commands.startLlamaCppRun({
          runId: "run-2",
          jobId: "j",
          translationFileId: "tr",
          sourceSegmentIds: [],
          baseUrl: "http://h",
          timeoutMs: 5,
          sourceLang: "en",
          targetLang: "fr",
          batchSize: 2,
        }),
      "start_rwkv_llama_cpp_chat_run",
      {
        request: {
          runId: "run-2",
          jobId: "j",
          translationFileId: "tr",
          sourceSegmentIds: [],
          baseUrl: "http://h",
          timeoutMs: 5,
          sourceLang: "en",
          targetLang: "fr",
          batchSize: 2,
        },
      },
    ],
    [
      "the runtime status without a profile sends no profileId",
      () => commands.getRuntimeStatus(null),
      "get_managed_rwkv_runtime_status",
      {},
    ],
    [
      "the onboarding completion",
      () => commands.completeOnboarding(true),
      "complete_onboarding_and_open_main",
      { request: { skippedLocalInstall: true } },
    ],
    [
      "a revision of a selection",
      () => commands.createRevision("j", "file-1", "selection-retranslation", ["b1"]),
      "create_velmora_translation_revision",
      { jobId: "j", fileId: "file-1", reason: "selection-retranslation", scopeBlockIds: ["b1"] },
    ],
    [
      "the secrets",
      () => commands.setRemoteApiSecrets({ internalToken: "a", bodyPassword: "b" }),
      "set_velmora_remote_api_secrets",
      { internalToken: "a", bodyPassword: "b" },
    ],
    ["the system theme sends no theme", () => commands.windowSetTheme(null), "plugin:window|set_theme", {}],
    ["the close button exits with 0", () => commands.processExit(), "plugin:process|exit", { code: 0 }],
  ])("sends %s with the core's argument keys", async (_name, call, command, args) => {
    const fake = new FakeBridge().on(command, () => null);
    setBridge(fake);
    await call();
    expect(fake.calls).toEqual([{ command, args }]);
  });

  it("delivers events until the listener is removed", async () => {
    const fake = new FakeBridge();
    setBridge(fake);
    const seen: unknown[] = [];
    const unlisten = await listen<string>("velmora-menu-event", (p) => seen.push(p));
    fake.emit("velmora-menu-event", "open-file");
    unlisten();
    fake.emit("velmora-menu-event", "preferences");
    expect(seen).toEqual(["open-file"]);
    expect(fake.listenerCount("velmora-menu-event")).toBe(0);
  });

  it("uses the shell's injected bridge and its window label", async () => {
    const calls: unknown[] = [];
    window.__VELMORA_BRIDGE__ = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        return { ok: true };
      },
      listen: () => () => {},
      windowLabel: "onboarding",
    };
    try {
      setBridge(null);
      expect(windowLabel()).toBe("onboarding");
      await expect(bridge().invoke("get_onboarding_decision")).resolves.toEqual({ ok: true });
      expect(calls).toEqual([["get_onboarding_decision", {}]]);
    } finally {
      delete window.__VELMORA_BRIDGE__;
    }
  });

  it("fails plainly when no shell bridge is there", async () => {
    const b = shellBridge();
    expect(b.windowLabel()).toBe("main");
    await expect(b.invoke("list_velmora_jobs")).rejects.toBe("Velmora 外壳桥接不可用。");
  });

  it.each([
    ["a string", "原样", "原样"],
    ["an Error", new Error("boom"), "boom"],
    ["an object with a message", { message: "m" }, "m"],
    ["another object", { code: 3 }, '{"code":3}'],
  ])("turns %s into text", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("sends a generated call's keys as given, and an empty object for a call without", async () => {
    const fake = new FakeBridge().on("load_velmora_job", () => "bundle").on("get_pdf2zh_status", () => "status");
    setBridge(fake);
    await expect(invokeCommand("load_velmora_job", { jobId: "j1" })).resolves.toBe("bundle");
    await expect(invokeCommand("get_pdf2zh_status")).resolves.toBe("status");
    expect(fake.calls).toEqual([
      { command: "load_velmora_job", args: { jobId: "j1" } },
      { command: "get_pdf2zh_status", args: {} },
    ]);
  });
});
