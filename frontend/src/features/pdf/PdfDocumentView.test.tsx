import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { setBridge } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import { failure, FakeBridge } from "../../bridge/fake";
import type { PdfPageTranslationState, VelmoraJobBundle } from "../../bridge/records";
import { Notices } from "../../components/Notices";
import { textJob } from "../../testing/builders";
import { DocumentView } from "../document/DocumentView";
import { settingsStore } from "../../stores/settingsStore";
import { forgetPreviews } from "./previewCache";

function pdfJob(): VelmoraJobBundle {
  const b = textJob("job-1", []);
  b.document.format = "pdf";
  b.document.files[0] = { ...b.document.files[0], format: "pdf", filename: "manual.pdf", relativePath: "manual.pdf" };
  b.job = { ...b.job, format: "pdf", filename: "manual.pdf" };
  return b;
}

const pageState = (pages: PdfPageTranslationState["pages"]): PdfPageTranslationState => ({
  schemaVersion: 2,
  sourcePageCount: 3,
  targetLang: "zh-CN",
  pages,
});
const translated = (pageNumber: number, artifactVersion: string) => ({
  pageNumber,
  status: "translated",
  resultKind: "translated",
  artifactVersion,
  translatedUnitCount: 4,
  updatedAt: "1",
});

// The core of a 3-page PDF job whose first page is translated; the translate command
// answers when the test says so.
function fakeCore(opts: { pack?: string } = {}) {
  const fake = new FakeBridge();
  let finish: ((s: PdfPageTranslationState) => void) | null = null;
  let fail: ((rejected: unknown) => void) | null = null;
  let stored = pageState([translated(1, "10")]);
  fake
    .on("load_velmora_job", () => pdfJob())
    .on("get_velmora_pdf_snapshot", () => ({
      source: null,
      pages: stored,
      run: null,
      summary: { totalPages: 3 },
      repairWarnings: [],
    }))
    .on("get_pdf2zh_status", () => ({
      state: opts.pack ?? "installed",
      message: opts.pack ? "PDF 组件未安装。" : "已安装",
      profile: null,
      paths: null,
      installPlan: null,
    }))
    .on("prewarm_pdf2zh_worker", () => true)
    .on("get_pdf2zh_worker_status", () => ({
      state: "ready",
      message: null,
      importMs: 900,
      warmupStep: null,
      warmupTotalSteps: null,
      warmupLabel: null,
    }))
    .on("get_pdf2zh_prepare_cache_status", () => ({ readyJobIds: [] }))
    .on("preparse_velmora_pdf_pages", () => Promise.reject("PDF 预解析失败"))
    .on("render_velmora_pdf_page_as_png", () => new Uint8Array([137, 80, 78, 71]).buffer)
    .on("render_velmora_pdf_translated_page_as_png", () => new Uint8Array([137, 80, 78, 71]).buffer)
    .on(
      "translate_velmora_pdf_pages",
      () =>
        new Promise((resolve, reject) => {
          finish = resolve;
          fail = reject;
        }),
    )
    .on("pause_velmora_pdf_run", () => null)
    .on("pick_velmora_export_path", () => "/tmp/out/manual.zh-CN.pdf")
    .on("export_velmora_translated_pdf", (args) => ({
      job: pdfJob().job,
      targetPath: args.targetPath,
      kind: "translation",
      bytesWritten: 2048,
      filesWritten: 1,
      message: "翻译后 PDF 已导出。",
    }));
  return {
    fake,
    finish: (s: PdfPageTranslationState) => {
      stored = s;
      finish?.(s);
    },
    fail: (t: unknown) => fail?.(t),
    // What the core stored meanwhile (a page the run committed).
    store: (s: PdfPageTranslationState) => {
      stored = s;
    },
    // A pause ends the run's command with the core's cancel text; its pages stay as stored.
    pausedAt: (s: PdfPageTranslationState) => {
      stored = s;
      fail?.(failure("cancelled", "已取消 PDF 翻译。"));
    },
  };
}

// The view open on the 3-page job with a run over every page sent to the core.
async function startedRun() {
  const core = fakeCore();
  setBridge(core.fake);
  render(<DocumentView jobId="job-1" reloadKey={0} />);
  await screen.findByText("第 1 / 3 页");
  fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
  await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
  return core;
}

const nav = () => screen.getByRole("navigation", { name: "页面" });
const navStatus = (page: number) => within(nav()).getAllByRole("button")[page - 1].getAttribute("data-status");

beforeEach(() => {
  forgetPreviews();
  let n = 0;
  URL.createObjectURL = vi.fn(() => `blob:preview-${++n}`);
  URL.revokeObjectURL = vi.fn();
  settingsStore.reset();
  settingsStore.patchRwkv({
    providerPreference: "remote-api",
    baseUrl: "http://127.0.0.1:9",
    endpoint: "/v1/batch/completions",
  });
  settingsStore.setSecrets("tok", "pw");
});

describe("PDF document view", () => {
  it("shows each page's source beside its translation, pages by keyboard, and fetches a committed page again", async () => {
    const core = fakeCore();
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();
    expect([1, 2, 3].map(navStatus)).toEqual(["translated", "pending", "pending"]);
    await waitFor(() => expect(core.fake.callsOf("render_velmora_pdf_translated_page_as_png")).toHaveLength(1));
    const [source] = core.fake.callsOf("render_velmora_pdf_page_as_png");
    expect(source).toMatchObject({ jobId: "job-1", kind: "source", pageIndex: 0 });
    const w = source.targetWidth as number;
    expect(w >= 720 && w <= 1200 && (w % 64 === 0 || w === 720 || w === 1200)).toBe(true);
    expect(core.fake.callsOf("render_velmora_pdf_translated_page_as_png")[0]).toMatchObject({
      pageNumber: 1,
      targetLang: "zh-CN",
    });
    expect((await screen.findByAltText("原文 第 1 页")).getAttribute("src")).toMatch(/^blob:/);
    expect(core.fake.callsOf("prewarm_pdf2zh_worker")).toHaveLength(1);

    fireEvent.keyDown(window, { key: "ArrowRight" });
    expect(await screen.findByText("第 2 / 3 页")).toBeTruthy();
    await waitFor(() =>
      expect(core.fake.callsOf("render_velmora_pdf_page_as_png").at(-1)).toMatchObject({ pageIndex: 1 }),
    );
    // Page 2 has no translation yet: nothing is asked of the core for it.
    expect(screen.getByText("这一页还没有翻译。")).toBeTruthy();
    fireEvent.keyDown(window, { key: "End" });
    expect(await screen.findByText("第 3 / 3 页")).toBeTruthy();
    fireEvent.keyDown(window, { key: "Home" });
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();
    // The navigator is one tab stop, the shown page; focus in it follows the keys.
    const thumbs = within(nav()).getAllByRole("button");
    expect(thumbs.map((t) => t.tabIndex)).toEqual([0, -1, -1]);
    thumbs[0].focus();
    fireEvent.keyDown(thumbs[0], { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement).toBe(within(nav()).getAllByRole("button")[1]));
    fireEvent.keyDown(window, { key: "Home" });
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();

    // Page 1 translated again by a run: its preview is fetched anew, the source's is not.
    const sourceCalls = core.fake.callsOf("render_velmora_pdf_page_as_png").length;
    act(() =>
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-1",
        targetLang: "zh-CN",
        runId: "r",
        pageNumber: 1,
        status: "translated",
        resultKind: "translated",
        translatedUnitCount: 5,
      }),
    );
    await waitFor(() => expect(core.fake.callsOf("render_velmora_pdf_translated_page_as_png")).toHaveLength(2));
    expect(core.fake.callsOf("render_velmora_pdf_page_as_png")).toHaveLength(sourceCalls);

    // 150 % is 900 CSS px; at ratio 1 that is asked for as 960.
    fireEvent.change(screen.getByLabelText("缩放"), { target: { value: "1.5" } });
    await waitFor(() =>
      expect(core.fake.callsOf("render_velmora_pdf_page_as_png").at(-1)).toMatchObject({ targetWidth: 960 }),
    );
  });

  it("translates a range with progress, drops foreign events, pauses, continues and exports", async () => {
    const core = fakeCore();
    setBridge(core.fake);
    render(
      <>
        <Notices />
        <DocumentView jobId="job-1" reloadKey={0} />
      </>,
    );
    await screen.findByText("第 1 / 3 页");
    fireEvent.change(screen.getByLabelText("页码范围"), { target: { value: "2-3" } });
    fireEvent.click(screen.getByRole("button", { name: "翻译所选页" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({
      jobId: "job-1",
      pageSelection: "2-3",
      targetLang: "zh-CN",
      rwkvBaseUrl: "http://127.0.0.1:9",
      providerId: "rwkv-lightning-contents",
      providerInternalToken: "tok",
      providerBodyPassword: "pw",
      force: false,
    });

    act(() => {
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-1",
        targetLang: "zh-CN",
        runId: "run-pdf-7",
        pageNumber: 2,
        status: "translating",
      });
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-2",
        targetLang: "zh-CN",
        runId: "x",
        pageNumber: 3,
        status: "failed",
      });
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-1",
        targetLang: "ja",
        runId: "x",
        pageNumber: 3,
        status: "failed",
      });
      core.fake.emit(EVENTS.pdf2zhProgress, {
        jobId: "job-1",
        phase: "translate",
        percent: 40,
        message: "",
        currentPage: 2,
        totalPages: 3,
      });
      core.fake.emit(EVENTS.pdf2zhProgress, { jobId: "job-1", phase: "render", percent: null, message: "" });
      core.fake.emit(EVENTS.pdf2zhProgress, { jobId: "job-9", phase: "parse", percent: 99, message: "" });
    });
    expect([2, 3].map(navStatus)).toEqual(["translating", "queued"]);
    const status = screen.getByTestId("pdf-run-status");
    expect(status.textContent).toContain("已完成 0 / 2 页");
    expect(status.textContent).toContain("正在生成 PDF · 第 2 页");
    expect(status.textContent).not.toContain("40%");

    act(() =>
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-1",
        targetLang: "zh-CN",
        runId: "run-pdf-7",
        pageNumber: 2,
        status: "translated",
        resultKind: "partial",
        translatedUnitCount: 5,
        fallbackUnitCount: 2,
      }),
    );
    expect(status.textContent).toContain("已完成 1 / 2 页 · 已译 5 段文字，2 段保留原文");
    // The page the status line names is the one the totals count under way.
    act(() =>
      core.fake.emit(EVENTS.pdf2zhProgress, {
        jobId: "job-1",
        phase: "translate",
        percent: null,
        message: "",
        currentPage: 3,
        totalPages: 3,
      }),
    );
    expect(status.textContent).toContain("正在翻译 · 第 3 页");
    expect(screen.getByTestId("pdf-totals").textContent).toContain("排队 0 · 翻译中 1 ·");

    fireEvent.click(screen.getByRole("button", { name: "暂停" }));
    await waitFor(() =>
      expect(core.fake.callsOf("pause_velmora_pdf_run")).toEqual([
        { jobId: "job-1", targetLang: "zh-CN", runId: "run-pdf-7" },
      ]),
    );
    await act(async () => core.pausedAt(pageState([translated(1, "10"), translated(2, "20")])));
    expect(screen.getByTestId("pdf-run-status").textContent).toContain("已暂停，可以继续翻译。");
    fireEvent.click(await screen.findByRole("button", { name: "继续翻译" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(2));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[1]).toMatchObject({ pageSelection: "2-3", force: false });
    await act(async () => core.finish(pageState([translated(1, "10"), translated(2, "20"), translated(3, "30")])));
    await waitFor(() => expect([1, 2, 3].map(navStatus)).toEqual(["translated", "translated", "translated"]));

    fireEvent.click(screen.getByRole("button", { name: "导出译文 PDF" }));
    expect(await screen.findByText("翻译后 PDF 已导出。文件在 manual.zh-CN.pdf（2.0 KB）。")).toBeTruthy();
    expect(core.fake.callsOf("pick_velmora_export_path")).toEqual([
      { defaultFilename: "manual.zh-CN.pdf", format: "pdf" },
    ]);
    expect(core.fake.callsOf("export_velmora_translated_pdf")).toEqual([
      { jobId: "job-1", targetLang: "zh-CN", targetPath: "/tmp/out/manual.zh-CN.pdf" },
    ]);
    // The background pre-parse failed all along without a word.
    expect(screen.queryByText(/预解析失败/)).toBeNull();
  });

  it("keeps a run, its range and its pause with the job across document switches, and says why another cannot start", async () => {
    const core = fakeCore();
    setBridge(core.fake);
    const view = render(<DocumentView key="1" jobId="job-1" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    fireEvent.change(screen.getByLabelText("页码范围"), { target: { value: "2-3" } });
    fireEvent.click(screen.getByRole("button", { name: "翻译所选页" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    const progress = (page: number, status: string) =>
      core.fake.emit(EVENTS.pdfPageProgress, {
        jobId: "job-1",
        targetLang: "zh-CN",
        runId: "run-pdf-7",
        pageNumber: page,
        status,
        ...(status === "translated" ? { resultKind: "translated", translatedUnitCount: 3 } : {}),
      });
    act(() => progress(2, "translating"));

    // Another PDF open meanwhile: its start says why it waits and offers the pause.
    view.rerender(<DocumentView key="2" jobId="job-2" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    expect(screen.getByTestId("pdf-other-run").textContent).toContain("同一时间只能翻译一个 PDF");
    expect((screen.getByRole("button", { name: "翻译全部" }) as HTMLButtonElement).disabled).toBe(true);
    core.store(
      pageState([translated(1, "10"), { ...translated(2, "20"), translatedUnitCount: 3, lastRunId: "run-pdf-7" }]),
    );
    act(() => progress(2, "translated"));

    // Back: the run goes on with its range, its pause, and the page done while away.
    view.rerender(<DocumentView key="3" jobId="job-1" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    expect((screen.getByLabelText("页码范围") as HTMLInputElement).value).toBe("2-3");
    expect(screen.getByTestId("pdf-run-status").textContent).toContain("已完成 1 / 2 页 · 已译 3 段文字");
    fireEvent.click(screen.getByRole("button", { name: "暂停" }));
    await waitFor(() => expect(core.fake.callsOf("pause_velmora_pdf_run")).toHaveLength(1));
    await act(async () => core.pausedAt(pageState([translated(1, "10"), translated(2, "20")])));
    view.rerender(<DocumentView key="4" jobId="job-2" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    expect(screen.queryByTestId("pdf-other-run")).toBeNull();
    view.rerender(<DocumentView key="5" jobId="job-1" reloadKey={0} />);
    fireEvent.click(await screen.findByRole("button", { name: "继续翻译" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(2));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[1]).toMatchObject({ jobId: "job-1", pageSelection: "2-3" });
    await act(async () => core.finish(pageState([translated(1, "10"), translated(2, "20"), translated(3, "30")])));
    // The bar and the totals agree once it ended.
    await waitFor(() => expect(screen.getByTestId("pdf-run-status").textContent).toContain("已完成 2 / 2 页"));
    expect(screen.getByTestId("pdf-totals").textContent).toContain("已完成 3 ·");
  });

  it("follows a run of this process that the page did not start, until it paused", async () => {
    const core = fakeCore();
    let runState = "running";
    const record = () => ({
      schemaVersion: 1,
      runId: "run-pdf-3",
      jobId: "job-1",
      targetLang: "zh-CN",
      state: runState,
      mode: "continue",
      requestedPages: [2, 3],
      completedPages: [],
      failedPages: [],
      currentChunk: [2, 3],
      ownerSessionId: "s",
      leaseUpdatedAt: "1",
      cancelRequested: false,
      startedAt: "1",
      updatedAt: "1",
      lastError: null,
    });
    const queued = (n: number) => ({ pageNumber: n, status: "translating", updatedAt: "1", lastRunId: "run-pdf-3" });
    core.fake.on("get_velmora_pdf_snapshot", () => ({
      source: null,
      pages: pageState(runState === "running" ? [translated(1, "10"), queued(2), queued(3)] : [translated(1, "10")]),
      run: record(),
      summary: { totalPages: 3 },
      repairWarnings: [],
    }));
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    fireEvent.click(await screen.findByRole("button", { name: "暂停" }));
    await waitFor(() =>
      expect(core.fake.callsOf("pause_velmora_pdf_run")).toEqual([
        { jobId: "job-1", targetLang: "zh-CN", runId: "run-pdf-3" },
      ]),
    );
    runState = "paused";
    fireEvent.click(await screen.findByRole("button", { name: "继续翻译" }, { timeout: 5000 }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({ pageSelection: "2-3", force: false });
  });

  it("shows a page whose re-translation failed with the translation it keeps, and says what an export holds", async () => {
    const core = fakeCore();
    core.fake
      .on("get_velmora_pdf_snapshot", () => ({
        source: null,
        run: null,
        summary: { totalPages: 3 },
        repairWarnings: [],
        pages: pageState([
          translated(1, "10"),
          {
            pageNumber: 2,
            status: "failed",
            resultKind: "failed",
            artifactVersion: "20",
            translatedPdfPath: "translated-pages/zh-CN/page-0002.pdf",
            error: "翻译服务返回 HTTP 500。 已保留此前的译文页，导出仍使用它。",
            updatedAt: "2",
          },
          { pageNumber: 3, status: "failed", resultKind: "failed", error: "翻译服务返回 HTTP 500。", updatedAt: "3" },
        ]),
      }))
      .on("export_velmora_translated_pdf", (args) => ({
        job: pdfJob().job,
        targetPath: args.targetPath,
        kind: "translation",
        bytesWritten: 2048,
        filesWritten: 1,
        message: "还没有已翻译的页面，导出的 PDF 与原文相同。",
      }));
    setBridge(core.fake);
    render(
      <>
        <Notices />
        <DocumentView jobId="job-1" reloadKey={0} />
      </>,
    );
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    const tile = await screen.findByTestId("pdf-tile-translated");
    expect(await within(tile).findByRole("img")).toBeTruthy();
    expect(within(tile).getByRole("status").textContent).toBe("重新翻译这一页失败，这里显示的是此前的译文。");
    expect(within(tile).queryByText("这一页翻译失败。")).toBeNull();
    await waitFor(() =>
      expect(core.fake.callsOf("render_velmora_pdf_translated_page_as_png").map((c) => c.pageNumber)).toContain(2),
    );
    // A failed page without an earlier translation has nothing to show.
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    expect(await within(screen.getByTestId("pdf-tile-translated")).findByText("这一页翻译失败。")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "导出译文 PDF" }));
    expect(
      await screen.findByText("还没有已翻译的页面，导出的 PDF 与原文相同。文件在 manual.zh-CN.pdf（2.0 KB）。"),
    ).toBeTruthy();
  });

  it("shows core errors in place with the next step", async () => {
    const core = fakeCore({ pack: "not-installed" });
    core.fake
      .on("get_velmora_pdf_snapshot", () => Promise.reject("JSON 文件格式错误 /x/pdf_pages.zh-cn.json"))
      .on("count_velmora_pdf_pages", () => 3)
      .on("repair_velmora_pdf_job", () => ({ jobId: "job-1", repaired: false, recoverable: true, warnings: [] }))
      .on("render_velmora_pdf_page_as_png", () => Promise.reject("无法读取 PDF 文件：页码越界"));
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    // The snapshot failed, was repaired and failed again: the count still gives the pages,
    // and repair is offered once more.
    expect(await screen.findByText("JSON 文件格式错误 pdf_pages.zh-cn.json")).toBeTruthy();
    expect(screen.getByText(/修复后仍无法读取页面状态/)).toBeTruthy();
    expect(core.fake.callsOf("repair_velmora_pdf_job")).toEqual([{ jobId: "job-1" }]);
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();
    expect(await screen.findByText("无法读取 PDF 文件：页码越界")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重新加载预览" })).toBeTruthy();
    // No pack: translation waits for it, and the way to install it is the settings panel.
    expect(screen.getByText("PDF 组件未安装。")).toBeTruthy();
    expect(screen.getByText(/翻译按钮在安装 PDF 组件后可用/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "翻译全部" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "安装 PDF 组件" }));
    expect(window.location.hash).toBe("#/settings/pdf");

    core.fake.on("get_velmora_pdf_snapshot", () => ({
      source: null,
      pages: pageState([]),
      run: null,
      summary: { totalPages: 3 },
      repairWarnings: [],
    }));
    fireEvent.click(screen.getByRole("button", { name: "修复项目" }));
    await waitFor(() => expect(screen.queryByText("JSON 文件格式错误 pdf_pages.zh-cn.json")).toBeNull());
    expect(core.fake.callsOf("repair_velmora_pdf_job")).toHaveLength(2);
  });

  it("loads a job its repair recovers, and says why one it cannot recover stays closed", async () => {
    const core = fakeCore();
    let broken = true;
    core.fake
      .on("get_velmora_pdf_snapshot", () =>
        broken
          ? Promise.reject("读取 pdf_source.json 失败")
          : { source: null, pages: pageState([]), run: null, summary: { totalPages: 3 }, repairWarnings: [] },
      )
      .on("repair_velmora_pdf_job", () => {
        broken = false;
        return {
          jobId: "job-1",
          repaired: true,
          recoverable: true,
          warnings: ["document.json 缺失，已从索引和 source.pdf 重建 PDF 文档记录。"],
        };
      });
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    expect(await screen.findByText("第 1 / 3 页")).toBeTruthy();
    expect(core.fake.callsOf("repair_velmora_pdf_job")).toEqual([{ jobId: "job-1" }]);
    expect(screen.queryByText("读取 pdf_source.json 失败")).toBeNull();

    broken = true;
    core.fake
      .on("repair_velmora_pdf_job", () => ({
        jobId: "job-2",
        repaired: false,
        recoverable: false,
        warnings: ["项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。"],
      }))
      .on("count_velmora_pdf_pages", () => Promise.reject("项目缓存里找不到源 PDF。"));
    render(<DocumentView jobId="job-2" reloadKey={0} />);
    expect(await screen.findByText("项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。")).toBeTruthy();
    expect(screen.getByText(/可以从列表删除它，再重新导入 PDF/)).toBeTruthy();
    expect(await screen.findByText("无法读取这个 PDF 的页面。")).toBeTruthy();
  });

  it("reads the page count again before translating every page", async () => {
    const core = fakeCore();
    let total = 3;
    core.fake.on("get_velmora_pdf_snapshot", () => ({
      source: null,
      pages: { ...pageState([]), sourcePageCount: total },
      run: null,
      summary: { totalPages: total },
      repairWarnings: [],
    }));
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    total = 5;
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({ pageSelection: "1-5" });
    expect(screen.getByText("第 1 / 5 页")).toBeTruthy();
  });

  it("says how to translate again when every page is done, and speaks of its engine in Chinese", async () => {
    const core = fakeCore();
    core.store(pageState([translated(1, "10"), translated(2, "11"), translated(3, "12")]));
    core.fake.on("get_pdf2zh_worker_status", () => ({
      state: "starting",
      message: null,
      importMs: null,
      warmupStep: 1,
      warmupTotalSteps: 2,
      warmupLabel: "加载 PDF engine",
    }));
    setBridge(core.fake);
    render(
      <>
        <DocumentView jobId="job-1" reloadKey={0} />
        <Notices />
      </>,
    );
    await screen.findByText("第 1 / 3 页");
    expect(await screen.findByText(/加载 PDF 引擎/)).toBeTruthy();
    expect(screen.queryByText(/engine/)).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    expect(await screen.findByText(/请先勾选「重译已完成页」/)).toBeTruthy();
    expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(0);
    fireEvent.click(screen.getByRole("checkbox", { name: "重译已完成页" }));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({ pageSelection: "1-3", force: true });
  });

  it("shows a re-translation the last exit cut off as interrupted, with what it did not reach and 继续翻译", async () => {
    const core = fakeCore();
    const run = {
      schemaVersion: 1,
      runId: "run-old",
      jobId: "job-1",
      targetLang: "zh-CN",
      state: "paused",
      mode: "force",
      requestedPages: [1, 2, 3],
      completedPages: [1],
      failedPages: [],
      currentChunk: [],
      ownerSessionId: "session-1-1",
      leaseUpdatedAt: "1",
      cancelRequested: false,
      startedAt: "1",
      updatedAt: "2",
      lastError: "上次翻译在应用退出时中断，已恢复为可继续状态。",
      lastErrorCode: "run-interrupted",
    };
    core.fake.on("get_velmora_pdf_snapshot", () => ({
      source: null,
      pages: pageState([
        { ...translated(1, "20"), lastRunId: "run-old" },
        { ...translated(2, "10"), lastRunId: "run-before" },
        { ...translated(3, "10"), lastRunId: "run-before" },
      ]),
      run,
      summary: { totalPages: 3 },
      repairWarnings: [],
    }));
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    expect(await screen.findByText("上次翻译在应用退出时中断：还有 2 页没有重新翻译，可以继续翻译。")).toBeTruthy();
    expect(screen.getByText(/已完成 1 \/ 3 页/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "继续翻译" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({ pageSelection: "2-3", force: true });
    // Continued, the run still counts over the three pages first asked for.
    expect(screen.getByTestId("pdf-run-status").textContent).toContain("已完成 1 / 3 页");
  });

  it("shows a failed run's text with a retry, and a bad range before anything is sent", async () => {
    const core = fakeCore();
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("第 1 / 3 页");
    fireEvent.change(screen.getByLabelText("页码范围"), { target: { value: "2-9" } });
    expect(screen.getByText("页码范围超出文档：“2-9”。本文档共 3 页。")).toBeTruthy();
    expect((screen.getByRole("button", { name: "翻译所选页" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(1));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[0]).toMatchObject({ pageSelection: "1-3" });
    await act(async () => core.fail("PDF 翻译失败：模型服务无响应"));
    expect(await screen.findByText("PDF 翻译失败：模型服务无响应")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(2));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[1]).toMatchObject({ pageSelection: "1-3" });
  });

  it("tries again just the pages a run left failed", async () => {
    const core = await startedRun();
    const failed = (pageNumber: number) => ({
      pageNumber,
      status: "failed",
      error: "RWKV API 返回 HTTP 500。",
      updatedAt: "1",
    });
    await act(async () => core.finish(pageState([translated(1, "10"), translated(2, "11"), translated(3, "11")])));
    expect(screen.queryByRole("button", { name: "重试失败的页面" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "重译已完成页" }));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(2));
    await act(async () => core.finish(pageState([translated(1, "10"), failed(2), failed(3)])));
    fireEvent.click(await screen.findByRole("button", { name: "重试失败的页面" }));
    await waitFor(() => expect(core.fake.callsOf("translate_velmora_pdf_pages")).toHaveLength(3));
    expect(core.fake.callsOf("translate_velmora_pdf_pages")[2]).toMatchObject({ pageSelection: "2-3" });
  });

  it.each([
    [
      "PDF 翻译失败：RWKV API 请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "打开翻译引擎设置",
      "#/settings/engine",
    ],
    ["PDF 翻译失败：RWKV API 返回 HTTP 403。", "打开翻译引擎设置", "#/settings/engine"],
    ["尚未安装 PDF 版面处理组件。请先在设置中安装，或点击 PDF 翻译时自动准备。", "打开 PDF 组件设置", "#/settings/pdf"],
    ["PDF 翻译失败：模型服务无响应", "打开设置", "#/settings"],
  ])("opens the settings that fix a failed run: %s", async (message, label, hash) => {
    window.location.hash = "#/";
    const core = await startedRun();
    await act(async () => core.fail(message));
    fireEvent.click(await screen.findByRole("button", { name: label }));
    expect(window.location.hash).toBe(hash);
  });
  it("says why the engine pack could not be read and opens its settings", async () => {
    window.location.hash = "#/";
    const core = fakeCore();
    core.fake.on("get_pdf2zh_status", () => Promise.reject("无法读取 PDF 组件目录: Permission denied"));
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    const shown = await screen.findByText(/无法读取 PDF 组件目录：没有权限读写这个位置/);
    expect(shown.textContent).not.toContain("Permission denied");
    expect(screen.getByText("详细信息")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "打开 PDF 组件设置" }));
    expect(window.location.hash).toBe("#/settings/pdf");
  });
});
