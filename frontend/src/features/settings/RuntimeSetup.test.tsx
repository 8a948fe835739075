import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { installProgress, profileStatus, runtimeStatus } from "../../testing/builders";
import { RuntimeSetup } from "./RuntimeSetup";
import { settingsStore } from "./settingsStore";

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
      .on("probe_managed_rwkv_runtime", () => ({ ok: true, statusCode: 200, latencyMs: 3, baseUrl: "http://127.0.0.1:41000", message: "/v1/models 探测成功。" }))
      .on("stop_managed_rwkv_runtime", () => "本地 RWKV 运行时已停止。");
    setBridge(fake);
    render(<RuntimeSetup />);
    expect((await screen.findByTestId("runtime-state")).textContent).toBe("运行中（http://127.0.0.1:41000）");
    fireEvent.click(screen.getByRole("button", { name: "测试连接" }));
    expect(await screen.findByText("/v1/models 探测成功。（HTTP 200，3 ms）")).toBeTruthy();
    expect(fake.callsOf("probe_managed_rwkv_runtime")).toEqual([{ profileId: "linux-x64-llamacpp-vulkan" }]);
    fireEvent.click(screen.getByRole("button", { name: "停止" }));
    expect(await screen.findByText("本地 RWKV 运行时已停止。")).toBeTruthy();
  });

  it("shows a failed start with its error and the runtime's log, and a refused start as said", async () => {
    settingsStore.reset();
    const failed = profileStatus("llama", "failed");
    failed.process.lastError = "Sidecar 进程已退出 (status=exit code: 1).";
    const fake = new FakeBridge()
      .on("get_managed_rwkv_install_progress", () => installProgress({ phase: "idle" }))
      .on("get_managed_rwkv_runtime_status", () => runtimeStatus([profileStatus("lightning", "unsupported"), failed]))
      .on("get_managed_rwkv_runtime_logs_summary", () => ({ logFile: "/data/managed-rwkv/logs/runtime.log", logTail: ["error: no Vulkan device"], message: "已读取 1 行运行时日志。" }))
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
      .on("get_managed_rwkv_install_progress", () => installProgress({ phase: "verifying", bytesDone: 501498208, bytesTotal: 501498208 }))
      .on("cancel_managed_rwkv_install", () => ({ cancelled: true, message: "已请求取消，当前批次完成后退出。" }));
    setBridge(fake);
    render(<RuntimeSetup />);
    expect(await screen.findByText("校验中 · 478.3 MB / 478.3 MB")).toBeTruthy();
    expect(screen.getByRole("button", { name: "正在安装…" }).hasAttribute("disabled")).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "取消安装" }));
    await waitFor(() => expect(screen.getByText("已请求取消，当前批次完成后退出。")).toBeTruthy());
  });
});
