import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { jobsStore } from "../../stores/jobsStore";
import { DangerSection } from "./DangerSection";

const report = (jobsDeleted: boolean) => ({
  items: [
    { label: "任务历史与缓存", path: "/d/jobs", deleted: jobsDeleted },
    { label: "本地模型", path: "/l/managed-rwkv", deleted: false },
    { label: "PDF 处理组件", path: "/l/pdf2zh-sidecar", deleted: false },
    { label: "初始设置状态", path: "/l/onboarding.json", deleted: false },
  ],
  stoppedRuntime: false,
  cancelledRwkvInstall: false,
  cancelledPdf2zhInstall: false,
  cancelledPdfTranslation: false,
  runtimeStopError: null,
});

describe("clearing all local data", () => {
  it("says there was nothing to clear when the list was empty, and the list then says what to do", async () => {
    jobsStore.cleared();
    setBridge(
      new FakeBridge()
        .on("clear_velmora_local_data", () => report(true))
        .on("set_velmora_remote_api_secrets", () => null),
    );
    render(<DangerSection />);
    fireEvent.click(screen.getByRole("button", { name: "清除所有本地数据" }));
    fireEvent.click(screen.getByRole("button", { name: "清除" }));
    expect((await screen.findByRole("status")).textContent).toMatch(/^没有可清除的数据/);
    expect(screen.queryByRole("button", { name: "重新启动" })).toBeNull();
    expect(jobsStore.get()).toMatchObject({ jobs: [], loaded: true });
  });
});
