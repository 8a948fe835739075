import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { failure, FakeBridge } from "../../bridge/fake";
import { installProgress, profileStatus, runtimeStatus } from "../../testing/builders";
import { settingsStore } from "../../stores/settingsStore";
import { OnboardingApp } from "./OnboardingApp";

const firstRun = {
  state: { completed: false, completedAt: null, skippedLocalInstall: false },
  modelInstalled: false,
  needsOnboarding: true,
  modelSizeBytes: 501498208,
  localInstallSizeBytes: 899453303,
  isReturningUser: false,
};

function onboardingCore() {
  return new FakeBridge("onboarding")
    .on("get_onboarding_decision", () => firstRun)
    .on("complete_onboarding_and_open_main", () => firstRun)
    .on("plugin:window|set_theme", () => null)
    .on("get_managed_rwkv_install_progress", () => installProgress({ phase: "idle" }))
    .on("get_managed_rwkv_runtime_status", () =>
      runtimeStatus([profileStatus("lightning", "unsupported"), profileStatus("llama", "not-installed")]),
    )
    .on("get_pdf2zh_status", () => ({
      state: "not-installed",
      message: "尚未安装 PDF 版面处理组件。",
      profile: null,
      paths: null,
      installPlan: null,
    }));
}

const stepItem = (name: string) => screen.getAllByRole("listitem").find((li) => li.textContent?.includes(name))!;

describe("onboarding", () => {
  it("offers the runtime this machine can run, shows the install's progress and a failure with its next step", async () => {
    let fail: ((e: unknown) => void) | null = null;
    const fake = onboardingCore().on(
      "install_managed_rwkv_runtime",
      () => new Promise((_r, reject) => (fail = reject)),
    );
    setBridge(fake);
    render(<OnboardingApp />);
    expect(await screen.findByText(/完整安装（含运行时与 PDF 组件）共约 857.8 MB/)).toBeTruthy();
    // The Lightning profile comes first in the catalogue but needs NVIDIA: never offered here.
    expect(await screen.findByText(/llama.cpp Vulkan · 支持 Vulkan 的显卡（没有时改用 CPU）/)).toBeTruthy();
    const plan = screen.getByRole("list", { name: "安装计划" });
    // This build knows no verified download: the rows say so instead of promising one.
    expect(within(plan).getByText(/这里无法下载，请选择本地文件 · 478.3 MB/)).toBeTruthy();
    // The pack's size is not known to the screen: it is left out, never called unknown.
    expect(within(plan).getByText("缺少 · 这里无法下载，请选择本地文件")).toBeTruthy();
    expect(plan.textContent).not.toMatch(/未知|需要下载/);

    fireEvent.click(screen.getByRole("button", { name: "安装本地运行时" }));
    await waitFor(() => expect(fake.callsOf("install_managed_rwkv_runtime")).toHaveLength(1));
    expect(fake.callsOf("install_managed_rwkv_runtime")[0]).toEqual({
      options: {
        profileId: "linux-x64-llamacpp-vulkan",
        repair: false,
        proxyUrl: null,
        runtimePackPath: null,
        runtimePackSha256: null,
        runtimePackSizeBytes: null,
        modelPath: null,
        modelSha256: null,
        modelSizeBytes: null,
      },
    });
    act(() =>
      fake.emit(
        "managed-rwkv://install-progress",
        installProgress({
          bytesDone: 104857600,
          bytesTotal: 501498208,
          speedBytesPerSec: 2097152,
          sourceUrl: "https://hub.example/m/RWKV.gguf",
          message: "正在下载模型…",
        }),
      ),
    );
    expect(screen.getByText("下载中 · 100.0 MB / 478.3 MB · 2.0 MB/s")).toBeTruthy();
    expect(screen.getByText("来源：hub.example · RWKV.gguf")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "运行时安装进度" }).getAttribute("aria-valuenow")).toBe("21");
    expect(screen.getByRole("button", { name: "取消安装" })).toBeTruthy();

    await act(async () =>
      fail!(
        failure(
          "model-source-unknown",
          "模型下载地址未知：请在安装选项 modelPath 或环境变量 VELMORA_RWKV_MODEL 中提供本地文件路径或 http(s) 地址。",
        ),
      ),
    );
    expect((await screen.findByRole("alert")).textContent).toMatch(
      /这里无法下载翻译模型：.*选择已下载到这台电脑的模型文件/,
    );
  });

  it("installs the runtime from local files picked through the open picker", async () => {
    const picks = ["/home/u/llama-b9775-bin-ubuntu-vulkan-x64.zip", "/home/u/model.gguf"];
    const fake = onboardingCore()
      .on("plugin:dialog|open", () => picks.shift() ?? null)
      .on("install_managed_rwkv_runtime", () => ({
        ready: true,
        installed: true,
        phase: "done",
        bytesDone: 1,
        bytesTotal: 1,
        sourceUrl: null,
        message: "本地 RWKV 运行时已安装。",
        manifestPath: "/m",
      }));
    setBridge(fake);
    render(<OnboardingApp />);
    // Nothing can be downloaded here: the local files' fields are open from the start.
    expect(await screen.findByRole("button", { name: "收起本地文件与自定义来源" })).toBeTruthy();
    const [packButton, modelButton] = screen.getAllByRole("button", { name: "选择文件…" });
    fireEvent.click(packButton);
    await waitFor(() =>
      expect((screen.getByLabelText("运行时程序包文件") as HTMLInputElement).value).toBe(
        "/home/u/llama-b9775-bin-ubuntu-vulkan-x64.zip",
      ),
    );
    fireEvent.click(modelButton);
    await waitFor(() =>
      expect((screen.getByLabelText("模型文件或地址") as HTMLInputElement).value).toBe("/home/u/model.gguf"),
    );
    // A typed value is still checked; none is needed for picked files: the core reads them.
    fireEvent.change(screen.getByLabelText("运行时程序包大小（字节）"), { target: { value: "4.6MB" } });
    fireEvent.click(screen.getByRole("button", { name: "安装本地运行时" }));
    expect((await screen.findByRole("alert")).textContent).toContain(
      "「运行时程序包大小（字节）」应为字节数（只含数字），现在是“4.6MB”。",
    );
    expect(fake.callsOf("install_managed_rwkv_runtime")).toEqual([]);
    fireEvent.change(screen.getByLabelText("运行时程序包大小（字节）"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "安装本地运行时" }));
    expect(await screen.findByText("本地 RWKV 运行时已安装。")).toBeTruthy();
    expect(fake.callsOf("install_managed_rwkv_runtime")[0].options).toMatchObject({
      runtimePackPath: "/home/u/llama-b9775-bin-ubuntu-vulkan-x64.zip",
      runtimePackSha256: null,
      runtimePackSizeBytes: null,
      modelPath: "/home/u/model.gguf",
      modelSha256: null,
      modelSizeBytes: null,
    });
    expect(fake.callsOf("plugin:dialog|open")[0]).toMatchObject({
      options: { title: "选择运行时压缩包", multiple: false, directory: false },
    });
    fireEvent.click(screen.getByRole("button", { name: "下一步" }));
    expect(within(stepItem("翻译引擎")).getByText("已完成")).toBeTruthy();
  });

  it("imports a local pack archive over any pack, prewarms the worker, and shows the skipped runtime as skipped", async () => {
    const fake = onboardingCore()
      .on("plugin:dialog|open", () => "/home/u/velmora-pdf2zh-linux-x64.tar.gz")
      .on("install_pdf2zh_pack", () => ({
        ready: true,
        installed: true,
        phase: "done",
        bytesDone: 0,
        bytesTotal: 0,
        sourceUrl: "file:///home/u/velmora-pdf2zh-linux-x64.tar.gz",
        message: "PDF 版面处理组件已安装。",
        manifestPath: "/m",
      }))
      .on("prewarm_pdf2zh_worker", () => true);
    setBridge(fake);
    render(<OnboardingApp />);
    fireEvent.click(await screen.findByRole("button", { name: "跳过，稍后在设置中配置" }));
    expect(within(stepItem("翻译引擎")).getByText("已跳过")).toBeTruthy();

    fake.on("get_pdf2zh_status", () => ({
      state: "installed",
      message: "PDF 版面处理已就绪。",
      profile: null,
      paths: null,
      installPlan: { ready: true, message: "PDF 版面处理可用。" },
    }));
    fireEvent.click(await screen.findByRole("button", { name: "从本地压缩包安装" }));
    // Ready says it once: the install's own "installed" does not stand beside 已就绪.
    await waitFor(() => expect(screen.getByTestId("pdf-pack-state").textContent).toBe("已就绪"));
    expect(screen.queryByText("PDF 版面处理组件已安装。")).toBeNull();
    expect(fake.callsOf("install_pdf2zh_pack")).toEqual([
      {
        options: {
          repair: true,
          proxyUrl: null,
          packUrl: "file:///home/u/velmora-pdf2zh-linux-x64.tar.gz",
          packSha256: null,
          packSizeBytes: null,
        },
      },
    ]);
    expect(fake.callsOf("plugin:dialog|open")[0]).toMatchObject({ options: { title: "选择 PDF 组件压缩包" } });
    await waitFor(() => expect(fake.callsOf("prewarm_pdf2zh_worker")).toHaveLength(1));
    fireEvent.click(await screen.findByRole("button", { name: "下一步" }));

    // Focus goes to the new step, not to its 上一步, which Enter would press.
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1 }));
    expect(screen.getByText("翻译引擎：已跳过")).toBeTruthy();
    expect(screen.getByText("PDF 处理组件：已完成")).toBeTruthy();
    // No engine is ready without the runtime.
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("基本设置已完成");
    expect(screen.getByText(/^还没有可用的翻译引擎。/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "开始使用" }));
    await waitFor(() =>
      expect(fake.callsOf("complete_onboarding_and_open_main")).toEqual([{ request: { skippedLocalInstall: true } }]),
    );
  });

  it("installs the pack from an address with its SHA-256 when the build knows no source", async () => {
    const fake = onboardingCore().on("install_pdf2zh_pack", () => {
      throw "自定义来源需要提供 SHA-256。";
    });
    setBridge(fake);
    render(<OnboardingApp />);
    fireEvent.click(await screen.findByRole("button", { name: "跳过，稍后在设置中配置" }));
    // No address in this build: the local archive is the way offered first, until one is typed.
    const fromNetwork = await screen.findByRole("button", { name: "从网络安装" });
    const fromArchive = screen.getByRole("button", { name: "从本地压缩包安装" });
    expect(fromArchive.className).toContain("button-primary");
    expect(fromNetwork.className).not.toContain("button-primary");
    fireEvent.change(await screen.findByLabelText("组件下载地址"), {
      target: { value: " https://mirror.example/pack.tar.gz " },
    });
    expect(fromNetwork.className).toContain("button-primary");
    expect(fromArchive.className).not.toContain("button-primary");
    fireEvent.change(screen.getByLabelText("组件 SHA-256"), { target: { value: "cd".repeat(32) } });
    fireEvent.click(screen.getByRole("button", { name: "从网络安装" }));
    expect(await screen.findByRole("alert")).toBeTruthy();
    expect(fake.callsOf("install_pdf2zh_pack")).toEqual([
      {
        options: {
          repair: false,
          proxyUrl: null,
          packUrl: "https://mirror.example/pack.tar.gz",
          packSha256: "cd".repeat(32),
          packSizeBytes: null,
        },
      },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "跳过" }));
    expect(within(stepItem("PDF 处理组件")).getByText("已跳过")).toBeTruthy();
  });

  it("takes the remote path: asks for the address, tests it in place and finishes with that service", async () => {
    settingsStore.reset();
    const fake = onboardingCore().on("probe_rwkv_translation_api", ({ request }) =>
      (request as { baseUrl: string }).baseUrl === "http://127.0.0.1:1"
        ? {
            ok: false,
            statusCode: null,
            translations: [],
            rawResponsePreview: "",
            latencyMs: 1,
            message: "RWKV API 请求失败: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
          }
        : {
            ok: true,
            statusCode: 200,
            translations: ["a", "b"],
            rawResponsePreview: "",
            latencyMs: 3,
            message: "RWKV API 批量翻译探测成功。",
          },
    );
    setBridge(fake);
    render(<OnboardingApp />);
    fireEvent.click(await screen.findByRole("button", { name: "改用远程服务" }));
    const address = (await screen.findByLabelText("服务地址")) as HTMLInputElement;
    // An example is a placeholder, never a value that would be used.
    expect(address.value).toBe("");
    expect(address.placeholder).toMatch(/^例如 http:\/\//);
    expect((screen.getByRole("button", { name: "下一步" }) as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(address, { target: { value: "http://127.0.0.1:1" } });
    fireEvent.click(screen.getByRole("button", { name: "测试连接" }));
    const failure = await screen.findByRole("alert");
    expect(failure.textContent).toMatch(/^RWKV API 请求失败：这个地址上没有服务应答。/);
    expect(within(failure).getByText("详细信息")).toBeTruthy();

    fireEvent.change(address, { target: { value: "http://127.0.0.1:8000" } });
    fireEvent.change(screen.getByLabelText("访问令牌"), { target: { value: "tok" } });
    fireEvent.click(screen.getByRole("button", { name: "测试连接" }));
    expect(await screen.findByText("连接成功。")).toBeTruthy();
    expect(fake.callsOf("probe_rwkv_translation_api")[1]).toMatchObject({
      request: { baseUrl: "http://127.0.0.1:8000", internalToken: "tok", endpoint: "/v1/batch/completions" },
    });
    fireEvent.click(screen.getByRole("button", { name: "下一步" }));
    expect(within(stepItem("翻译引擎")).getByText("远程服务")).toBeTruthy();
    fireEvent.click(await screen.findByRole("button", { name: "跳过" }));
    expect(screen.getByTestId("finish-engine").textContent).toBe("翻译引擎：远程服务 http://127.0.0.1:8000");
    expect(document.body.textContent).not.toMatch(/已跳过本地运行时|example\.com/);
    fireEvent.click(screen.getByRole("button", { name: "开始使用" }));
    await waitFor(() =>
      expect(fake.callsOf("complete_onboarding_and_open_main")).toEqual([{ request: { skippedLocalInstall: true } }]),
    );
    expect(settingsStore.get().rwkv).toMatchObject({
      providerPreference: "remote-api",
      baseUrl: "http://127.0.0.1:8000",
    });
  });

  it("says a missing runtime capability in Chinese, never as raw command text", async () => {
    const fake = new FakeBridge("onboarding")
      .on("get_onboarding_decision", () => firstRun)
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<OnboardingApp />);
    expect(await screen.findByText(/此版本暂不提供本地翻译运行时/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "跳过，稍后在设置中配置" }));
    expect(await screen.findByText(/此版本暂不提供 PDF 处理组件/)).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/not found|正在读取/);
  });
});
