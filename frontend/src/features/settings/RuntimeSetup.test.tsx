import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { failure, FakeBridge } from "../../bridge/fake";
import type { ConnectivityDiagnosticsReport } from "../../bridge/records";
import { installProgress, profileStatus, runtimeStatus } from "../../testing/builders";
import { RuntimeSetup } from "./RuntimeSetup";
import { settingsStore } from "../../stores/settingsStore";

function runtimeCore(state: Parameters<typeof profileStatus>[1], baseUrl: string | null = null) {
  const llama = profileStatus("llama", state, baseUrl);
  return new FakeBridge()
    .on("get_managed_rwkv_install_progress", () => installProgress({ phase: "idle" }))
    .on("get_managed_rwkv_runtime_status", () => runtimeStatus([profileStatus("lightning", "unsupported"), llama]));
}

describe("runtime screen", () => {
  it("shows a running runtime with its address and probes and stops it", async () => {
    settingsStore.reset();
    const fake = runtimeCore("ready", "http://127.0.0.1:41000")
      .on("probe_managed_rwkv_runtime", () => ({
        ok: true,
        statusCode: 200,
        latencyMs: 3,
        baseUrl: "http://127.0.0.1:41000",
        message: "/v1/models 探测成功。",
      }))
      .on("stop_managed_rwkv_runtime", () => "本地 RWKV 运行时已停止。");
    setBridge(fake);
    render(<RuntimeSetup />);
    expect((await screen.findByTestId("runtime-state")).textContent).toBe("运行中（http://127.0.0.1:41000）");
    // The address is said once, in the state line.
    expect(document.body.textContent?.split("http://127.0.0.1:41000").length).toBe(2);
    fireEvent.click(screen.getByRole("button", { name: "测试连接" }));
    // Success says just that, without the health path or the status code.
    expect(await screen.findByText("连接成功，本地运行时可以使用。")).toBeTruthy();
    expect(fake.callsOf("probe_managed_rwkv_runtime")).toEqual([{ profileId: "linux-x64-llamacpp-vulkan" }]);
    fireEvent.click(screen.getByRole("button", { name: "停止" }));
    expect(await screen.findByText("本地 RWKV 运行时已停止。")).toBeTruthy();
  });

  it("offers the remote service only while it is not the engine in use", async () => {
    settingsStore.reset();
    setBridge(runtimeCore("not-installed"));
    const view = render(<RuntimeSetup />);
    expect(await screen.findByRole("button", { name: "改用远程服务" })).toBeTruthy();
    view.unmount();
    settingsStore.patchRwkv({ providerPreference: "remote-api" });
    render(<RuntimeSetup />);
    await screen.findByTestId("runtime-state");
    expect(screen.queryByRole("button", { name: "改用远程服务" })).toBeNull();
  });

  it("shows a failed start with its error and the runtime's log, and a refused start as said", async () => {
    settingsStore.reset();
    const failed = profileStatus("llama", "failed");
    failed.process.lastError = "Sidecar 进程已退出 (status=exit code: 1).";
    const fake = new FakeBridge()
      .on("get_managed_rwkv_install_progress", () => installProgress({ phase: "idle" }))
      .on("get_managed_rwkv_runtime_status", () => runtimeStatus([profileStatus("lightning", "unsupported"), failed]))
      .on("get_managed_rwkv_runtime_logs_summary", () => ({
        logFile: "/data/managed-rwkv/logs/runtime.log",
        logTail: ["error: no Vulkan device"],
        message: "已读取 1 行运行时日志。",
      }))
      .on("start_managed_rwkv_runtime", () => {
        throw "本地 RWKV 运行时尚未就绪，请检查缺失项。";
      });
    setBridge(fake);
    render(<RuntimeSetup />);
    expect(await screen.findByText(/启动失败：Sidecar 进程已退出 \(status=exit code: 1\)\./)).toBeTruthy();
    expect(await screen.findByText("error: no Vulkan device")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "启动" }));
    expect((await screen.findByRole("alert")).textContent).toContain("本地 RWKV 运行时尚未就绪，请检查缺失项。");
  });

  it("shows an installation already under way when the screen opens, and cancels it", async () => {
    settingsStore.reset();
    const fake = runtimeCore("not-installed")
      .on("get_managed_rwkv_install_progress", () =>
        installProgress({ phase: "verifying", bytesDone: 501498208, bytesTotal: 501498208 }),
      )
      .on("cancel_managed_rwkv_install", () => ({ cancelled: true, message: "已请求取消，当前批次完成后退出。" }));
    setBridge(fake);
    render(<RuntimeSetup />);
    expect(await screen.findByText("校验中 · 478.3 MB / 478.3 MB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "正在安装…" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "取消安装" }));
    await waitFor(() => expect(screen.getByText("已请求取消，当前批次完成后退出。")).toBeTruthy());
  });

  // A failed install records "stopped" with an incomplete plan: the page used to call that
  // installed, hide the form and offer a start that could only fail.
  it("keeps the install form and the failure with its next step after a failed install", async () => {
    settingsStore.reset();
    const stopped = profileStatus("llama", "not-installed");
    stopped.state = "stopped";
    const fake = new FakeBridge()
      .on("get_managed_rwkv_install_progress", () =>
        installProgress({
          phase: "failed",
          lastError: "RWKV 运行包 SHA256 不匹配（预期 aa，实际 bb）。",
        }),
      )
      .on("get_managed_rwkv_runtime_status", () => runtimeStatus([profileStatus("lightning", "unsupported"), stopped]));
    setBridge(fake);
    render(<RuntimeSetup />);
    expect((await screen.findByRole("alert")).textContent).toContain(
      "RWKV 运行包 SHA256 不匹配（预期 aa，实际 bb）。\n文件与「运行时程序包 SHA-256」填写的值不符",
    );
    // The failure offers its next steps: the same installation again, and the local files open.
    expect(screen.getByRole("button", { name: "重试安装" })).toBeTruthy();
    expect(await screen.findByLabelText("运行时程序包文件")).toBeTruthy();
    expect(screen.getByText(/本地运行时还没有装好（缺少：运行时程序包、翻译模型），暂时不能启动/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "安装本地运行时" })).toBeTruthy();
    expect(await screen.findByLabelText("运行时程序包 SHA-256")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "启动" })).toBeNull();
    expect(screen.getByText(/支持 Vulkan 的显卡（没有时改用 CPU）/)).toBeTruthy();

    // An address typed for the pack is refused before anything starts, by its field.
    fireEvent.change(screen.getByLabelText("运行时程序包文件"), { target: { value: "https://example.org/llama.zip" } });
    fireEvent.click(screen.getByRole("button", { name: "安装本地运行时" }));
    expect(await screen.findByText(/「运行时程序包文件」只能是这台电脑上的文件/)).toBeTruthy();
    expect(fake.callsOf("install_managed_rwkv_runtime")).toEqual([]);
  });

  it.each([
    ["RWKV 运行包大小不匹配（预期 10，实际 4823449）。", "「运行时程序包大小（字节）」"],
    ["模型文件字节数不符（预期 501498208，实际 1048576）", "「模型大小（字节）」"],
    ["SHA256 不匹配（预期 ab，实际 cd），已保留为 /m.part.broken", "「模型 SHA-256」"],
  ])("names the typed value a failed check went against: %s", async (raw, field) => {
    settingsStore.reset();
    const fake = runtimeCore("not-installed").on("install_managed_rwkv_runtime", () => {
      throw raw;
    });
    setBridge(fake);
    render(<RuntimeSetup />);
    fireEvent.click(await screen.findByRole("button", { name: "安装本地运行时" }));
    expect((await screen.findByRole("alert")).textContent).toContain(`文件与${field}填写的值不符`);
  });

  it("says a refused install that nothing can be downloaded for by its code, with the local files at hand", async () => {
    settingsStore.reset();
    const fake = runtimeCore("not-installed").on("install_managed_rwkv_runtime", () => {
      throw failure("pack-source-unknown", "运行包下载地址未知：请在安装选项 runtimePackPath 中提供本地运行包。");
    });
    setBridge(fake);
    render(<RuntimeSetup />);
    fireEvent.click(await screen.findByRole("button", { name: "安装本地运行时" }));
    expect((await screen.findByRole("alert")).textContent).toContain(
      "这里无法下载运行时程序包：请在“使用本地文件或自定义来源”中选择已下载到这台电脑的运行时压缩包",
    );
    expect(await screen.findByLabelText("运行时程序包文件")).toBeTruthy();
  });

  it("offers a connection repair only where the diagnosis finds something to change, and a repair install", async () => {
    settingsStore.reset();
    let report: ConnectivityDiagnosticsReport = {
      targetLoopbackOk: true,
      networkProfiles: [],
      message: "Windows 可以连接 127.0.0.1。",
      suspectedIssue: null,
      recommendedActions: [],
    };
    const fake = runtimeCore("installed")
      .on("diagnose_managed_rwkv_connectivity", () => report)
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
    render(<RuntimeSetup />);
    fireEvent.click(await screen.findByRole("button", { name: "连接诊断" }));
    expect(await screen.findByText(/本机连接正常，无需修复。/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "修复连接" })).toBeNull();

    report = {
      ...report,
      targetLoopbackOk: false,
      message: "Windows 无法连接 127.0.0.1。",
      suspectedIssue: "windows-loopback-tcp-blocked",
    };
    fireEvent.click(screen.getByRole("button", { name: "连接诊断" }));
    expect(await screen.findByText(/没有可以自动修复的网络设置/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "修复连接" })).toBeNull();

    report = { ...report, networkProfiles: [{ interfaceAlias: "Wi-Fi", networkCategory: "Public" }] };
    fireEvent.click(screen.getByRole("button", { name: "连接诊断" }));
    expect(await screen.findByRole("button", { name: "修复连接" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "修复安装…" }));
    fireEvent.click(screen.getByRole("button", { name: "开始修复安装" }));
    await waitFor(() => expect(fake.callsOf("install_managed_rwkv_runtime")).toHaveLength(1));
    expect(fake.callsOf("install_managed_rwkv_runtime")[0].options).toMatchObject({ repair: true });
  });
});
