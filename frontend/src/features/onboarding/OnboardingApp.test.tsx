import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { OnboardingApp } from "./OnboardingApp";

describe("onboarding", () => {
  it("shows an install command's error and completes through the skip path", async () => {
    const fake = new FakeBridge("onboarding")
      .on("get_onboarding_decision", () => ({
        state: { completed: false, completedAt: null, skippedLocalInstall: false },
        modelInstalled: false, needsOnboarding: true, modelSizeBytes: 501498208, localInstallSizeBytes: 899453303, isReturningUser: false,
      }))
      .on("complete_onboarding_and_open_main", () => ({}))
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<OnboardingApp />);
    expect(await screen.findByText(/完整安装还需下载约 857.8 MB/)).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "安装" }));
    expect(await screen.findByText("Command install_managed_rwkv_runtime not found")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "跳过，稍后在设置中配置" }));

    fireEvent.click(await screen.findByRole("button", { name: "从网络安装" }));
    expect(await screen.findByText("Command install_pdf2zh_pack not found")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "跳过" }));

    fireEvent.click(await screen.findByRole("button", { name: "开始使用" }));
    await waitFor(() => expect(fake.callsOf("complete_onboarding_and_open_main")).toEqual([{ request: { skippedLocalInstall: true } }]));
  });
});
