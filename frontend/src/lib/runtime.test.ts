import { describe, expect, it } from "vitest";
import { failure } from "../bridge/fake";
import { profileStatus, runtimeStatus } from "../testing/builders";
import {
  asksForSource,
  installFailureAdvice,
  MODEL_NOT_DOWNLOADABLE,
  PACK_NOT_DOWNLOADABLE,
  offeredProfile,
  runningRuntime,
  runtimeAdvice,
  serviceLabel,
  sourceLabel,
} from "./runtime";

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
    // The code says nothing can be downloaded, whatever the words.
    [
      failure("pack-source-unknown", "运行包 SHA256 未知：请在安装选项 runtimePackSha256 中提供。"),
      PACK_NOT_DOWNLOADABLE,
    ],
    [failure("model-source-unknown", "模型下载地址未知。"), MODEL_NOT_DOWNLOADABLE],
    // The same words without the code (a progress text) are only worded with the field's name.
    [
      "运行包大小未知：请在安装选项 runtimePackSizeBytes 中提供。",
      "运行包大小未知：请在“使用本地文件或自定义来源”中填写「运行时程序包大小（字节）」。",
    ],
    [
      failure("source-needed", "找不到模型文件 /m.gguf：请检查安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL。"),
      "找不到模型文件 /m.gguf：请检查「模型文件或地址」。",
    ],
    [
      "download failed: Could not resolve host: hub.example",
      "download failed: Could not resolve host: hub.example\n请检查网络或下载代理后重试，也可以改用本地文件安装。",
    ],
    ["已有安装任务在进行中。", "已有安装任务在进行中。\n请等待当前安装结束，或先取消它。"],
    // Says what to do already: no second hint about a digest nobody typed.
    [
      "这个版本没有内置 PDF 处理组件的下载地址。请填写组件下载地址和它的 SHA-256，或选择本地的组件压缩包（.tar.gz）。",
      "这个版本没有内置 PDF 处理组件的下载地址。请填写组件下载地址和它的 SHA-256，或选择本地的组件压缩包（.tar.gz）。",
    ],
    [
      "PDF 版面处理组件 SHA-256 校验失败。",
      "PDF 版面处理组件 SHA-256 校验失败。\n请确认文件完整，并填写与之匹配的 SHA-256 后重试。",
    ],
  ])("%o", (raw, said) => {
    expect(installFailureAdvice(raw)).toBe(said);
  });

  it.each([
    [failure("pack-source-unknown", "x"), true],
    [failure("model-source-unknown", "x"), true],
    [failure("source-needed", "x"), true],
    // Words that read like a request for a file decide nothing.
    [failure("generic", "未知 worker 错误"), false],
    ["unknown CA: 请提供证书", false],
  ])("opens the local sources for %o: %s", (rejected, opens) => {
    expect(asksForSource(rejected)).toBe(opens);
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
