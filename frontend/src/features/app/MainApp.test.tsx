import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { commandNotFound, FakeBridge } from "../../bridge/fake";
import { textJob, translationFor } from "../../testing/builders";
import { jobsStore, setJobsError } from "../../stores/jobsStore";
import { selectionStore } from "../../stores/selectionStore";
import { settingsStore } from "../../stores/settingsStore";
import { MainApp } from "./MainApp";

function firstStartCore() {
  const welcome = textJob("job-welcome", ["欢迎使用 Velmora。"], { filename: "欢迎使用 Velmora.md" });
  let jobs: unknown[] = [];
  const fake = new FakeBridge()
    .on("list_velmora_jobs", () => jobs)
    .on("create_welcome_document", () => {
      jobs = [welcome.job];
      return welcome;
    })
    .on("load_velmora_job", () => welcome)
    .on("ensure_velmora_translation_file", () => translationFor(welcome))
    .on("plugin:window|set_theme", () => null);
  return fake;
}

describe("main window", () => {
  it("lands a first start on the welcome document", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const fake = firstStartCore();
    setBridge(fake);
    render(<MainApp />);
    expect(await screen.findByText("欢迎使用 Velmora。")).toBeTruthy();
    expect(fake.callsOf("create_welcome_document")).toHaveLength(1);
    expect(selectionStore.get().activeJobId).toBe("job-welcome");
    // The secrets command is ours and may be missing: its text is kept for the settings page.
    expect(fake.callsOf("get_velmora_remote_api_secrets")).toHaveLength(1);
  });

  it("follows the menu events: preferences, toggle-sidebar", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const fake = firstStartCore();
    fake.on("get_managed_rwkv_runtime_status", () => {
      throw commandNotFound("get_managed_rwkv_runtime_status");
    });
    setBridge(fake);
    render(<MainApp />);
    await screen.findByText("欢迎使用 Velmora。");
    await waitFor(() => expect(fake.listenerCount("velmora-menu-event")).toBe(1));

    act(() => fake.emit("velmora-menu-event", "toggle-sidebar"));
    expect(screen.queryByRole("navigation", { name: "文档列表" })).toBeNull();
    expect(document.cookie).toContain("sidebar_state=false");
    act(() => fake.emit("velmora-menu-event", "toggle-sidebar"));
    expect(screen.getByRole("navigation", { name: "文档列表" })).toBeTruthy();

    act(() => fake.emit("velmora-menu-event", "preferences"));
    expect(await screen.findByRole("heading", { name: "设置" })).toBeTruthy();
    expect(window.location.hash).toBe("#/settings");
    // A command the core does not have yet is said in Chinese with a way on, never raw.
    expect(await screen.findByText(/此版本暂不提供本地翻译运行时/)).toBeTruthy();
    expect(screen.getByRole("button", { name: "改用远程服务" })).toBeTruthy();
    expect(document.body.textContent).not.toContain("not found");
  });

  it("imports a dropped file and opens it", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const dropped = textJob("job-drop", ["Dropped text."]);
    const fake = firstStartCore()
      .on("import_velmora_document_from_path", () => dropped)
      .on("load_velmora_job", (a) =>
        a.jobId === "job-drop" ? dropped : textJob("job-welcome", ["欢迎使用 Velmora。"]),
      )
      .on("ensure_velmora_translation_file", () => translationFor(dropped));
    setBridge(fake);
    render(<MainApp />);
    await screen.findByText("欢迎使用 Velmora。");
    await waitFor(() => expect(fake.listenerCount("velmora://drag-drop")).toBe(1));
    fake.on("list_velmora_jobs", () => [dropped.job]);
    act(() => fake.emit("velmora://drag-enter", { paths: [] }));
    expect(screen.getByText("松开鼠标即可导入文件")).toBeTruthy();
    act(() => fake.emit("velmora://drag-drop", { paths: ["/home/u/notes.txt"] }));
    expect(await screen.findByText("Dropped text.")).toBeTruthy();
    expect(fake.callsOf("import_velmora_document_from_path")).toEqual([{ path: "/home/u/notes.txt" }]);
    expect(screen.queryByText("松开鼠标即可导入文件")).toBeNull();
  });

  it("says a dropped file is already in the list: opens that document, or imports a second copy", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const notes = textJob("job-notes", ["Notes."], { sourcePath: "/home/u/notes.txt", filename: "notes.txt" });
    const copy = textJob("job-copy", ["Notes."], { sourcePath: "/home/u/notes.txt", filename: "notes.txt" });
    const fake = firstStartCore()
      .on("list_velmora_jobs", () => [notes.job])
      .on("import_velmora_document_from_path", () => copy)
      .on("load_velmora_job", (a) => (a.jobId === "job-copy" ? copy : notes))
      .on("ensure_velmora_translation_file", (a) => translationFor(a.jobId === "job-copy" ? copy : notes));
    setBridge(fake);
    selectionStore.reset();
    render(<MainApp />);
    await screen.findByText("Notes.");
    await waitFor(() => expect(fake.listenerCount("velmora://drag-drop")).toBe(1));

    act(() => fake.emit("velmora://drag-drop", { paths: ["/home/u/notes.txt"] }));
    const ask = await screen.findByRole("dialog", { name: "这个文件已经导入过" });
    fireEvent.click(within(ask).getByRole("button", { name: "打开已有的文档" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(selectionStore.get().activeJobId).toBe("job-notes");
    expect(fake.callsOf("import_velmora_document_from_path")).toHaveLength(0);

    act(() => fake.emit("velmora://drag-drop", { paths: ["/home/u/notes.txt"] }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "再导入一份" }));
    await waitFor(() => expect(fake.callsOf("import_velmora_document_from_path")).toHaveLength(1));
    await waitFor(() => expect(selectionStore.get().activeJobId).toBe("job-copy"));
  });

  it("clears local data, drops the stored settings and the job list", async () => {
    settingsStore.reset();
    jobsStore.reset();
    settingsStore.update((s) => ({ ...s, themeMode: "dark" }));
    window.location.hash = "#/settings";
    const fake = firstStartCore().on("clear_velmora_local_data", () => ({
      items: [
        { label: "任务历史与缓存", path: "/d/jobs", deleted: true },
        { label: "本地模型", path: "/l/managed-rwkv", deleted: false },
        { label: "PDF 处理组件", path: "/l/pdf2zh-sidecar", deleted: false },
        { label: "初始设置状态", path: "/l/onboarding.json", deleted: true },
      ],
      stoppedRuntime: true,
      cancelledRwkvInstall: false,
      cancelledPdf2zhInstall: false,
      cancelledPdfTranslation: true,
      runtimeStopError: null,
    }));
    setBridge(fake);
    render(<MainApp />);
    fireEvent.click(await screen.findByRole("button", { name: "清除所有本地数据" }));
    fireEvent.click(screen.getByRole("button", { name: "清除" }));
    expect(await screen.findByText(/已删除：任务历史与缓存、初始设置状态。/)).toBeTruthy();
    expect(localStorage.getItem("velmora-app-settings")).toBeNull();
    expect(jobsStore.get().jobs).toEqual([]);
    await waitFor(() =>
      expect(fake.callsOf("set_velmora_remote_api_secrets")).toEqual([{ internalToken: "", bodyPassword: "" }]),
    );
    // Said by the reset and by the remote service's settings, which stay in view.
    expect((await screen.findAllByText(/此版本无法在本机保存远程服务的令牌与密码/)).length).toBeGreaterThan(0);
  });

  it("shows a rename in every place the name stands: list, title area, toolbar", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const job = textJob("job-a", ["Text."], { filename: "old.txt" });
    let name = "old.txt";
    const fake = new FakeBridge()
      .on("list_velmora_jobs", () => [{ ...job.job, filename: name }])
      .on("load_velmora_job", () => ({ ...job, job: { ...job.job, filename: name } }))
      .on("ensure_velmora_translation_file", () => translationFor(job))
      .on("rename_velmora_job", (a) => {
        name = String(a.name);
        return [{ ...job.job, filename: name }];
      })
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<MainApp />);
    expect(await screen.findByTestId("document-name")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重命名 old.txt" }));
    fireEvent.change(screen.getByLabelText("新名称"), { target: { value: "新名字.txt" } });
    fireEvent.click(screen.getByRole("button", { name: "重命名" }));
    await waitFor(() => expect(screen.getByTestId("document-name").textContent).toBe("新名字.txt"));
    expect(document.querySelector(".titlebar-title")!.textContent).toBe("新名字.txt");
    expect(
      within(screen.getByRole("navigation", { name: "文档列表" })).getByRole("button", { name: /^TXT新名字\.txt/ }),
    ).toBeTruthy();
    expect(document.body.textContent).not.toContain("old.txt");
  });

  it("opens another document at its top, without the last one's scroll or an import's error", async () => {
    settingsStore.reset();
    jobsStore.reset();
    const a = textJob("job-a", ["A one.", "A two."], { filename: "a.txt", updatedAt: "1700000000002" });
    const b = textJob("job-b", ["B one.", "B two."], { filename: "b.txt", updatedAt: "1700000000001" });
    const fake = new FakeBridge()
      .on("list_velmora_jobs", () => [a.job, b.job])
      .on("load_velmora_job", (args) => (args.jobId === "job-a" ? a : b))
      .on("ensure_velmora_translation_file", (args) => translationFor(args.jobId === "job-a" ? a : b))
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<MainApp />);
    const list = () => screen.getByRole("list", { name: "段落与译文" });
    const open = async (name: RegExp) =>
      fireEvent.click(
        await within(await screen.findByRole("navigation", { name: "文档列表" })).findByRole("button", { name }),
      );
    await open(/^TXTa\.txt/);
    expect(await screen.findByText("A one.")).toBeTruthy();
    list().scrollTop = 480;
    act(() => setJobsError("无法导入文件：文件不存在。"));
    expect(screen.getByText(/无法导入文件/)).toBeTruthy();

    await open(/^TXTb\.txt/);
    expect(await screen.findByText("B one.")).toBeTruthy();
    expect(list().scrollTop).toBe(0);
    expect(screen.queryByText(/无法导入文件/)).toBeNull();
    // Back to the first: it shows at once, at its top too.
    await open(/^TXTa\.txt/);
    expect(screen.getByText("A one.")).toBeTruthy();
    expect(list().scrollTop).toBe(0);
  });

  it("keeps the job list live while a run goes on and calls a crashed run's job interrupted", async () => {
    settingsStore.reset();
    settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9" });
    jobsStore.reset();
    const job = textJob("job-b", ["One.", "Two."]);
    let summary = { ...job.job, status: "translating", completedSegments: 0 };
    let finish: (() => void) | null = null;
    const fake = new FakeBridge()
      .on("list_velmora_jobs", () => [summary])
      .on("load_velmora_job", () => ({ ...job, job: summary }))
      .on("ensure_velmora_translation_file", () => translationFor(job))
      .on("load_velmora_translation_file", () => translationFor(job))
      .on("get_rwkv_translation_run_status", () => {
        summary = { ...summary, completedSegments: 1 };
        throw "翻译运行不存在。";
      })
      .on(
        "start_rwkv_translation_run",
        () =>
          new Promise(
            (resolve) =>
              (finish = () =>
                resolve({
                  runId: "r",
                  jobId: "job-b",
                  translationFileId: "tr-file-1-zh-cn",
                  state: "completed",
                  completedSegmentIds: [],
                  failedSegmentIds: [],
                  message: "",
                  translationFile: null,
                  segments: null,
                })),
          ),
      )
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<MainApp />);
    // No run of this page takes the job: the core's "translating" was left by a crash.
    expect(await screen.findByText("已中断")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(screen.getByText("翻译中")).toBeTruthy());
    expect(await screen.findByText("1/2", {}, { timeout: 4000 })).toBeTruthy();
    await act(async () => finish!());
  });

  it("shows a running job's counts from its run in the list, before the stored summary follows", async () => {
    settingsStore.reset();
    settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9" });
    jobsStore.reset();
    const job = textJob("job-c", ["One.", "Two.", "Three."]);
    const file = translationFor(job).translationFile;
    let finish: (() => void) | null = null;
    const fake = new FakeBridge()
      .on("list_velmora_jobs", () => [job.job])
      .on("load_velmora_job", () => job)
      .on("ensure_velmora_translation_file", () => translationFor(job))
      .on("load_velmora_translation_file", () => translationFor(job))
      .on("get_rwkv_translation_run_status", () => ({
        runId: "r",
        jobId: "job-c",
        translationFileId: file.id,
        state: "running",
        completedSegmentIds: [job.segments[0].id],
        failedSegmentIds: [],
        message: "",
        translationFile: { ...file, completedSegments: 2, segmentCount: 3 },
        segments: null,
      }))
      .on(
        "start_rwkv_translation_run",
        () =>
          new Promise(
            (resolve) =>
              (finish = () =>
                resolve({
                  runId: "r",
                  jobId: "job-c",
                  translationFileId: file.id,
                  state: "cancelled",
                  completedSegmentIds: [],
                  failedSegmentIds: [],
                  message: "",
                  translationFile: { ...file, completedSegments: 2, segmentCount: 3 },
                  segments: null,
                })),
          ),
      )
      .on("plugin:window|set_theme", () => null);
    setBridge(fake);
    render(<MainApp />);
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));
    expect(screen.getByText("0/3")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    expect(await screen.findByText("2/3", {}, { timeout: 4000 })).toBeTruthy();
    expect(within(screen.getByRole("navigation", { name: "文档列表" })).getByText("翻译中")).toBeTruthy();
    await act(async () => finish!());
    expect(await within(screen.getByRole("navigation", { name: "文档列表" })).findByText("已暂停")).toBeTruthy();
  });
});
