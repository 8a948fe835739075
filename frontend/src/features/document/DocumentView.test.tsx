import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { commandNotFound, FakeBridge } from "../../bridge/fake";
import type { RwkvTranslationRunSnapshot, TranslationSegment } from "../../bridge/records";
import { REPLY_CUT_OFF } from "../../lib/runProgress";
import { profileStatus, runtimeStatus, savedEntries, textJob, translationFor } from "../../testing/builders";
import { settingsStore } from "../../stores/settingsStore";
import { unfinishedRunsStore } from "../../stores/unfinishedRuns";
import { Notices } from "../../components/Notices";
import { DocumentView } from "./DocumentView";
import { forgetRecentDocuments } from "./recentDocuments";
import { jobsStore, updateSummary } from "../../stores/jobsStore";

function remoteSettings() {
  settingsStore.reset();
  settingsStore.patchRwkv({
    providerPreference: "remote-api",
    baseUrl: "http://127.0.0.1:9",
    endpoint: "/v1/batch/completions",
  });
  settingsStore.setSecrets("tok", "pw");
}

// The run stand-in: the start answers when the test says so; polls show progress.
function fakeCore() {
  const bundle = textJob("job-1", ["First paragraph.", "Second paragraph."]);
  let translation = translationFor(bundle);
  const fake = new FakeBridge();
  let finishRun: (() => void) | null = null;
  const snapshot = (
    state: RwkvTranslationRunSnapshot["state"],
    done: string[],
    segments: TranslationSegment[],
  ): RwkvTranslationRunSnapshot => ({
    runId: "r",
    jobId: "job-1",
    translationFileId: translation.translationFile.id,
    state,
    completedSegmentIds: done,
    failedSegmentIds: [],
    message: state === "completed" ? "翻译运行完成。" : `已完成 ${done.length} 段。`,
    translationFile: translation.translationFile,
    segments,
  });
  fake
    .on("load_velmora_job", () => bundle)
    .on("ensure_velmora_translation_file", () => translation)
    .on("load_velmora_translation_file", () => translation)
    .on("get_rwkv_translation_run_status", () =>
      snapshot(
        "running",
        [bundle.segments[0].id],
        translation.segments.map((s, i) =>
          i === 0 ? { ...s, status: "done", translatedText: "第一段。" } : { ...s, status: "translating" },
        ),
      ),
    )
    .on(
      "start_rwkv_translation_run",
      () =>
        new Promise((resolve) => {
          finishRun = () => {
            translation = {
              ...translation,
              segments: translation.segments.map((s, i) => ({
                ...s,
                status: "done",
                translatedText: i === 0 ? "第一段。" : "第二段。",
              })),
            };
            resolve(
              snapshot(
                "completed",
                bundle.segments.map((s) => s.id),
                translation.segments,
              ),
            );
          };
        }),
    )
    .on("save_velmora_translation_segments", (args) => {
      translation = { ...translation, segments: savedEntries(translation.segments, args) };
      return translation;
    });
  return { fake, bundle, finish: () => finishRun?.() };
}

describe("document view", () => {
  it("translates all segments with progress while polled, then shows every translation", async () => {
    remoteSettings();
    const core = fakeCore();
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    expect(await screen.findByText("First paragraph.")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));

    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(core.fake.callsOf("start_rwkv_translation_run")).toHaveLength(1));
    const request = core.fake.callsOf("start_rwkv_translation_run")[0].request as Record<string, unknown>;
    expect(request).toMatchObject({
      jobId: "job-1",
      translationFileId: "tr-file-1-zh-cn",
      baseUrl: "http://127.0.0.1:9",
      endpoint: "/v1/batch/completions",
      internalToken: "tok",
      bodyPassword: "pw",
      sourceLang: "en",
      targetLang: "zh-CN",
      batchSize: 8,
      sourceSegmentIds: core.bundle.segments.map((s) => s.id),
    });

    // A poll during the run shows the counts and the first translation.
    expect(await screen.findByText("本次已翻译 1 / 2 段", {}, { timeout: 2000 })).toBeTruthy();
    expect(screen.getByText("第一段。")).toBeTruthy();
    screen.getByRole("button", { name: "暂停" }).focus();

    await act(async () => core.finish());
    expect(await screen.findByText("第二段。")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("button", { name: "暂停" })).toBeNull());
    // Focus was on 暂停, which went with the run: it is back on the control that started it.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "翻译全部" })));
    const rows = screen.getAllByRole("listitem");
    expect(rows.map((r) => within(r).getByText(/已完成|待翻译|失败/).textContent)).toEqual(["已完成", "已完成"]);
  });

  it("saves an edited translation as edited", async () => {
    remoteSettings();
    const core = fakeCore();
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("First paragraph.");
    await waitFor(() => expect(screen.getAllByRole("button", { name: "编辑" })).toHaveLength(2));
    fireEvent.click(screen.getAllByRole("button", { name: "编辑" })[1]);
    fireEvent.change(screen.getByLabelText("编辑译文"), { target: { value: "我的译文" } });
    fireEvent.click(screen.getByRole("button", { name: "保存译文" }));
    expect(await screen.findByText("我的译文")).toBeTruthy();
    const saved = core.fake.callsOf("save_velmora_translation_segments")[0];
    expect(saved.translationFileId).toBe("tr-file-1-zh-cn");
    // Only the edited entry travels and is named, so the core keeps what a run stored meanwhile
    // and a long file's save does not carry every entry.
    const edited = core.bundle.segments[1].id;
    expect(saved.segments as TranslationSegment[]).toEqual([
      expect.objectContaining({ sourceSegmentId: edited, translatedText: "我的译文", status: "edited", error: null }),
    ]);
    expect(saved.changedSegmentIds).toEqual([edited]);
    expect(screen.getByText("已编辑")).toBeTruthy();
  });

  it("lets a finished row be edited while the run goes, and shows the edit over the run's list", async () => {
    remoteSettings();
    const core = fakeCore();
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("First paragraph.");
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    expect(await screen.findByText("第一段。", {}, { timeout: 2000 })).toBeTruthy();

    // The row being translated has nothing to edit; the finished one has.
    const buttons = screen.getAllByRole("button", { name: "编辑" });
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]);
    fireEvent.change(screen.getByLabelText("编辑译文"), { target: { value: "改过的第一段" } });
    fireEvent.click(screen.getByRole("button", { name: "保存译文" }));
    expect(await screen.findByText("改过的第一段")).toBeTruthy();
    // Later polls still carry the run's older list: the edit stays in view.
    const polls = core.fake.callsOf("get_rwkv_translation_run_status").length;
    await waitFor(() => expect(core.fake.callsOf("get_rwkv_translation_run_status").length).toBeGreaterThan(polls), {
      timeout: 5000,
    });
    await act(async () => {});
    expect(screen.getByText("改过的第一段")).toBeTruthy();
    expect(screen.queryByText("第一段。")).toBeNull();
    expect(screen.getByRole("button", { name: "暂停" })).toBeTruthy();
    await act(async () => core.finish());
  });

  it("shows the core's error when a run cannot start", async () => {
    remoteSettings();
    const core = fakeCore();
    core.fake.on("start_rwkv_translation_run", () => {
      throw commandNotFound("start_rwkv_translation_run");
    });
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("First paragraph.");
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("此版本暂不提供所选的翻译服务");
    expect(alert.textContent).not.toContain("not found");
  });
});

// A core with one job whose translation file says what the test wants; runs answer at once.
function jobCore(paragraphs: string[], entries: Partial<TranslationSegment>[], p: { format?: string } = {}) {
  const bundle = textJob("job-2", paragraphs);
  if (p.format) {
    bundle.document.format = p.format;
    bundle.document.files[0].format = p.format;
  }
  const translation = translationFor(bundle, entries);
  const fake = new FakeBridge()
    .on("load_velmora_job", () => bundle)
    .on("ensure_velmora_translation_file", () => translation)
    .on("load_velmora_translation_file", () => translation)
    .on("list_velmora_jobs", () => [bundle.job]);
  return { fake, bundle, translation };
}

const snapshotOf = (
  state: RwkvTranslationRunSnapshot["state"],
  p: Partial<RwkvTranslationRunSnapshot> = {},
): RwkvTranslationRunSnapshot => ({
  runId: "r",
  jobId: "job-2",
  translationFileId: "tr-file-1-zh-cn",
  state,
  completedSegmentIds: [],
  failedSegmentIds: [],
  message: "",
  translationFile: null,
  segments: null,
  ...p,
});

async function openReady(fake: FakeBridge) {
  setBridge(fake);
  render(<DocumentView jobId="job-2" reloadKey={0} />);
  await waitFor(() => expect(fake.callsOf("ensure_velmora_translation_file")).toHaveLength(1));
}

describe("document view after a crash", () => {
  it("shows segments a gone run left translating as interrupted and continues them in one click", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(
      ["A.", "B.", "C."],
      [{ status: "done", translatedText: "甲。" }, { status: "translating" }, { status: "pending" }],
    );
    fake.on("start_rwkv_translation_run", () => snapshotOf("completed"));
    await openReady(fake);
    await waitFor(() => expect(screen.getAllByText("已中断")).toHaveLength(1));
    expect(screen.queryByText("翻译中")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "继续翻译" }));
    await waitFor(() => expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(1));
    const request = fake.callsOf("start_rwkv_translation_run")[0].request as { sourceSegmentIds: string[] };
    expect(request.sourceSegmentIds).toEqual([bundle.segments[1].id, bundle.segments[2].id]);
  });
});

describe("document view after a crash, with a core that reads interrupted segments back as pending", () => {
  it("shows what the page's unfinished run left as interrupted, and forgets the run once one ends", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(["A.", "B.", "C."], [{ status: "done", translatedText: "甲。" }, {}, {}]);
    const [a, b, c] = bundle.segments.map((s) => s.id);
    unfinishedRunsStore.update(() => ({ "job-2": { translationFileId: "tr-file-1-zh-cn", segmentIds: [a, b, c] } }));
    let finish: (() => void) | null = null;
    fake.on(
      "start_rwkv_translation_run",
      () => new Promise((resolve) => (finish = () => resolve(snapshotOf("completed")))),
    );
    await openReady(fake);
    await waitFor(() => expect(screen.getAllByText("已中断")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "继续翻译" }));
    await waitFor(() => expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(1));
    expect(
      (fake.callsOf("start_rwkv_translation_run")[0].request as { sourceSegmentIds: string[] }).sourceSegmentIds,
    ).toEqual([b, c]);
    // While the run goes on it is the page's unfinished run; once it ends, nothing is.
    expect(unfinishedRunsStore.get()["job-2"].segmentIds).toEqual([b, c]);
    await act(async () => finish!());
    await waitFor(() => expect(unfinishedRunsStore.get()).toEqual({}));
    expect(JSON.parse(localStorage.getItem("velmora-app-settings")!).state.unfinishedRuns).toEqual({});
  });
});

describe("a failed run", () => {
  it("shows done and failed apart and its one error once, a cut-off reply as that", async () => {
    remoteSettings();
    const cut = "llama.cpp 响应格式不可用: llama.cpp completion was truncated (truncated=false, stop_type=limit)";
    const { fake, bundle } = jobCore(["A.", "B."], [{}, {}]);
    fake.on("start_rwkv_translation_run", () => {
      fake.on("load_velmora_translation_file", () =>
        translationFor(bundle, [
          { status: "done", translatedText: "甲。" },
          { status: "failed", error: cut },
        ]),
      );
      return snapshotOf("failed", {
        completedSegmentIds: [bundle.segments[0].id],
        failedSegmentIds: [bundle.segments[1].id],
        message: cut,
      });
    });
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    expect(await screen.findByText("已完成 1 / 2 段，失败 1 段")).toBeTruthy();
    await waitFor(() => expect(screen.getByText("失败")).toBeTruthy());
    expect(screen.getAllByText(REPLY_CUT_OFF)).toHaveLength(1);
    expect(document.body.textContent).not.toContain("响应格式不可用");
    const bar = screen.getByRole("progressbar", { name: "翻译进度" });
    expect(bar.getAttribute("aria-valuenow")).toBe("50");
    expect(within(bar).getByTestId("progress-failed").style.width).toBe("50%");
  });
});

describe("the next step after a failed run", () => {
  it("tries again just the failed segments", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(["A.", "B.", "C."], [{}, {}, {}]);
    const ids = bundle.segments.map((s) => s.id);
    fake.on("start_rwkv_translation_run", () => {
      fake.on("load_velmora_translation_file", () =>
        translationFor(bundle, [
          { status: "done", translatedText: "甲。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
        ]),
      );
      return snapshotOf("completed", { completedSegmentIds: [ids[0]], failedSegmentIds: [ids[1], ids[2]] });
    });
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    const retry = await screen.findByRole("button", { name: "重试失败的段落" });
    expect(screen.getByText("已完成 1 / 3 段，失败 2 段")).toBeTruthy();
    fireEvent.click(retry);
    await waitFor(() => expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(2));
    const request = fake.callsOf("start_rwkv_translation_run")[1].request as { sourceSegmentIds: string[] };
    expect(request.sourceSegmentIds).toEqual([ids[1], ids[2]]);
  });

  it.each<[string, "service-refused" | undefined, boolean]>([
    [
      "RWKV API 请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      undefined,
      true,
    ],
    ["RWKV API 返回 HTTP 401。", undefined, true],
    // The run's code decides, whatever its text says.
    ["服务拒绝了这次请求。", "service-refused", true],
    ["RWKV API 请求失败: Could not resolve host: rwkv.example", undefined, true],
    ["RWKV API 返回 HTTP 500。", undefined, false],
  ])("offers the engine settings when the person fixes the cause there: %s", async (message, errorCode, offered) => {
    remoteSettings();
    window.location.hash = "#/";
    const { fake } = jobCore(["A."], [{}]);
    fake.on("start_rwkv_translation_run", () => snapshotOf("failed", { message, errorCode }));
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    const alert = await screen.findByRole("alert");
    const button = within(alert).queryByRole("button", { name: "打开翻译引擎设置" });
    expect(!!button).toBe(offered);
    if (!button) return;
    fireEvent.click(button);
    expect(window.location.hash).toBe("#/settings/engine");
  });

  it("offers the engine settings when no remote address is filled in", async () => {
    remoteSettings();
    settingsStore.patchRwkv({ baseUrl: "" });
    const { fake } = jobCore(["A."], [{}]);
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    const alert = await screen.findByRole("alert");
    fireEvent.click(within(alert).getByRole("button", { name: "打开翻译引擎设置" }));
    expect(window.location.hash).toBe("#/settings/engine");
  });
});

describe("the end of a run", () => {
  // The last poll finds the run's translations stored; the run's own answer ends it before the
  // file is read again. In between the rows must not fall back to the copy read before the run.
  it("keeps every row's status and text from the run until the file is read again", async () => {
    remoteSettings();
    const { fake, bundle, translation } = jobCore(["A.", "B."], [{}, {}]);
    const translated = translationFor(bundle, [
      { status: "done", translatedText: "甲。" },
      { status: "done", translatedText: "乙。" },
    ]);
    const last = (state: RwkvTranslationRunSnapshot["state"]) =>
      snapshotOf(state, {
        completedSegmentIds: bundle.segments.map((s) => s.id),
        translationFile: translated.translationFile,
        segments: translated.segments,
      });
    let finish: (() => void) | null = null;
    let reread: (() => void) | null = null;
    fake
      .on("get_rwkv_translation_run_status", () => last("running"))
      .on("start_rwkv_translation_run", () => new Promise((resolve) => (finish = () => resolve(last("completed")))));
    await openReady(fake);
    expect(translation.segments.map((t) => t.status)).toEqual(["pending", "pending"]);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(document.querySelectorAll(".segment-row.status-done")).toHaveLength(2), {
      timeout: 2000,
    });

    fake.on("load_velmora_translation_file", () => new Promise((resolve) => (reread = () => resolve(translated))));
    await act(async () => finish!());
    await waitFor(() => expect(fake.callsOf("load_velmora_translation_file")).toHaveLength(1));
    const shown = () =>
      [...document.querySelectorAll(".segment-row")].map((row) => [
        row.className.match(/status-(\w+)/)![1],
        row.querySelector(".segment-translation")!.textContent,
      ]);
    const expected = [
      ["done", "甲。"],
      ["done", "乙。"],
    ];
    expect(shown()).toEqual(expected);
    expect(screen.queryByRole("button", { name: "暂停" })).toBeNull();

    await act(async () => reread!());
    expect(shown()).toEqual(expected);
  });
});

describe("a re-translation whose batch failed", () => {
  // As the core answers now: the failed batch's segments got their earlier text back.
  it("says which segments kept their text through a failed batch, with nothing to restore", async () => {
    remoteSettings();
    const done = { status: "done", translatedText: "旧。" };
    const { fake, bundle } = jobCore(["A.", "B.", "C.", "D."], [done, done, done, done]);
    const ids = bundle.segments.map((s) => s.id);
    fake
      .on("save_velmora_segments", () => bundle)
      .on("create_velmora_translation_revision", () => bundle)
      .on("start_rwkv_translation_run", () => {
        const after = translationFor(bundle, [{ status: "done", translatedText: "新甲。" }, done, done, done]);
        fake.on("load_velmora_translation_file", () => after);
        return snapshotOf("failed", {
          completedSegmentIds: [ids[0]],
          failedSegmentIds: [ids[1], ids[2]],
          message: "RWKV API 返回 HTTP 500。",
          segments: after.segments,
        });
      });
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "强制重译" }));
    expect(
      await screen.findByText("重新翻译了 1 / 4 段；2 段重新翻译失败，保留原译文；1 段没有重新翻译，保留原译文"),
    ).toBeTruthy();
    expect(document.querySelector(".run-note")).toBeNull();
    expect(screen.getAllByText("旧。")).toHaveLength(3);
    // The bar says what the line says: one of four redone, not the four the file holds.
    expect(screen.getByRole("progressbar", { name: "翻译进度" }).getAttribute("aria-valuenow")).toBe("25");
  });
});

describe("a failed re-translation", () => {
  // Four translated paragraphs re-translated by force; the run fails at its second batch. The
  // paragraph it never reached keeps its earlier translation; the failed ones lost theirs.
  it("says what it re-translated and what it kept, and puts the lost texts back from the revision", async () => {
    remoteSettings();
    const done = { status: "done", translatedText: "旧。" };
    const { fake, bundle } = jobCore(["A.", "B.", "C.", "D."], [done, done, done, done]);
    const ids = bundle.segments.map((s) => s.id);
    fake
      .on("save_velmora_segments", () => bundle)
      .on("create_velmora_translation_revision", () => {
        bundle.translationRevisions = [
          {
            id: "rev-1",
            jobId: "job-2",
            fileId: bundle.document.files[0].id,
            createdAt: "1700000000000",
            sourceLang: "en",
            targetLang: "zh-CN",
            reason: "file-retranslation",
            scopeBlockIds: null,
            segmentTranslations: Object.fromEntries(ids.map((id) => [id, "旧。"])),
          },
        ];
        return bundle;
      })
      .on("save_velmora_translation_segments", (args) => {
        const stored = translationFor(bundle, [
          { status: "done", translatedText: "新甲。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
          done,
        ]);
        return { ...stored, segments: savedEntries(stored.segments, args) };
      })
      .on("start_rwkv_translation_run", () => {
        const after = translationFor(bundle, [
          { status: "done", translatedText: "新甲。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
          { status: "failed", error: "RWKV API 返回 HTTP 500。" },
          done,
        ]);
        fake.on("load_velmora_translation_file", () => after);
        return snapshotOf("failed", {
          completedSegmentIds: [ids[0]],
          failedSegmentIds: [ids[1], ids[2]],
          message: "RWKV API 返回 HTTP 500。",
          segments: after.segments,
        });
      });
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "强制重译" }));
    // One paragraph re-translated, two failed, one never reached: not "2 done" as if redone.
    expect(await screen.findByText("重新翻译了 1 / 4 段，失败 2 段；1 段没有重新翻译，保留原译文")).toBeTruthy();
    await waitFor(() =>
      expect(document.querySelector(".document-summary")!.textContent).toContain(
        "已完成 2 · 待翻译 0 · 翻译中 0 · 失败 2",
      ),
    );
    expect(screen.getByText(/未能重新翻译的 2 段现在没有译文/).textContent).toContain("「恢复原译文」");
    expect(fake.callsOf("create_velmora_translation_revision")).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "打开历史版本" }));
    fireEvent.click(await screen.findByRole("button", { name: /整篇重新翻译前/ }));
    fireEvent.click(screen.getByRole("button", { name: "恢复原译文（2 段现在没有译文）" }));
    await waitFor(() => expect(fake.callsOf("save_velmora_translation_segments")).toHaveLength(1));
    const saved = fake.callsOf("save_velmora_translation_segments")[0] as {
      segments: TranslationSegment[];
      changedSegmentIds: string[];
    };
    expect(saved.changedSegmentIds).toEqual([ids[1], ids[2]]);
    expect(saved.segments.map((t) => [t.sourceSegmentId, t.translatedText, t.status])).toEqual([
      [ids[1], "旧。", "done"],
      [ids[2], "旧。", "done"],
    ]);
  });
});

describe("the local engine", () => {
  const llamaRun = (fake: FakeBridge) => fake.on("start_rwkv_llama_cpp_chat_run", () => snapshotOf("completed"));

  it.each([
    ["not installed", "not-installed", /本地运行时尚未安装/, ["安装本地运行时", "改用远程服务"]],
    ["installed but stopped", "stopped", /没有运行/, ["启动并翻译", "改用远程服务"]],
  ] as const)("when %s says what is missing and offers the steps", async (_name, state, text, buttons) => {
    settingsStore.reset();
    const { fake } = jobCore(["A."], [{}]);
    fake.on("get_managed_rwkv_runtime_status", () =>
      runtimeStatus([profileStatus("lightning", "unsupported"), profileStatus("llama", state)]),
    );
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toMatch(text);
    for (const b of buttons) expect(within(alert).getByRole("button", { name: b })).toBeTruthy();
    expect(fake.callsOf("start_managed_rwkv_runtime")).toHaveLength(0);
    fireEvent.click(within(alert).getByRole("button", { name: "改用远程服务" }));
    expect(settingsStore.get().rwkv.providerPreference).toBe("remote-api");
    expect(window.location.hash).toBe("#/settings");
    // Runs go to the remote service now: what the local runtime lacked is no longer the state.
    expect(screen.queryByText(text)).toBeNull();
    for (const b of buttons) expect(screen.queryByRole("button", { name: b })).toBeNull();
  });

  it("asks before a re-translation takes hand-edited rows: keep leaves them out, cancel starts nothing", async () => {
    remoteSettings();
    const done = { status: "done", translatedText: "旧。" };
    const mine = { status: "edited", translatedText: "我的。" };
    const { fake, bundle } = jobCore(["A.", "B.", "C."], [mine, done, mine]);
    const ids = bundle.segments.map((s) => s.id);
    fake
      .on("save_velmora_segments", () => bundle)
      .on("create_velmora_translation_revision", () => bundle)
      .on("start_rwkv_translation_run", () => snapshotOf("completed"))
      .on("get_rwkv_translation_run_status", () => snapshotOf("completed"));
    setBridge(fake);
    render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("A.");
    await waitFor(() => expect(screen.getByRole("button", { name: "强制重译" }).hasAttribute("disabled")).toBe(false));

    // A selection over one edited row, then cancelled: no revision, no run.
    fireEvent.click(screen.getAllByLabelText("选择此段")[0]);
    fireEvent.click(screen.getByRole("button", { name: "翻译所选（1）" }));
    const asked = await screen.findByRole("dialog", { name: "覆盖手动修改的译文？" }, { timeout: 5000 });
    expect(asked.textContent).toContain("其中有 1 段译文是你手动修改的");
    fireEvent.click(within(asked).getByRole("button", { name: "取消" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(fake.callsOf("create_velmora_translation_revision")).toHaveLength(0);
    expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "取消选择" }));

    // Every row again, the edited ones kept.
    fireEvent.click(screen.getByRole("button", { name: "强制重译" }));
    const all = await screen.findByRole("dialog", {}, { timeout: 5000 });
    expect(all.textContent).toContain("其中有 2 段");
    fireEvent.click(within(all).getByRole("button", { name: "保留手动修改" }));
    await waitFor(() => expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(1));
    const request = fake.callsOf("start_rwkv_translation_run")[0].request as Record<string, unknown>;
    expect(request.sourceSegmentIds).toEqual([ids[1]]);
  });

  it("overwrites hand-edited rows when told to, after keeping a revision", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(["A.", "B."], [{ status: "edited", translatedText: "我的。" }, {}]);
    fake
      .on("save_velmora_segments", () => bundle)
      .on("create_velmora_translation_revision", () => bundle)
      .on("start_rwkv_translation_run", () => snapshotOf("completed"))
      .on("get_rwkv_translation_run_status", () => snapshotOf("completed"));
    setBridge(fake);
    render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("A.");
    await waitFor(() => expect(screen.getByRole("button", { name: "强制重译" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "强制重译" }));
    fireEvent.click(
      within(await screen.findByRole("dialog", {}, { timeout: 5000 })).getByRole("button", { name: "覆盖" }),
    );
    await waitFor(() => expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(1));
    expect(fake.callsOf("create_velmora_translation_revision")).toHaveLength(1);
    const request = fake.callsOf("start_rwkv_translation_run")[0].request as Record<string, unknown>;
    expect(request.sourceSegmentIds).toEqual(bundle.segments.map((s) => s.id));
  });

  it("keeps a half-typed translation in its editor when the document is opened again", async () => {
    remoteSettings();
    const { fake } = jobCore(["A.", "B."], [{ status: "done", translatedText: "甲。" }, {}]);
    setBridge(fake);
    const view = render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("A.");
    await waitFor(() => expect(screen.getAllByRole("button", { name: "编辑" })).toHaveLength(2));
    fireEvent.click(screen.getAllByRole("button", { name: "编辑" })[0]);
    fireEvent.change(screen.getByLabelText("编辑译文"), { target: { value: "半句" } });
    view.unmount();

    render(<DocumentView jobId="job-2" reloadKey={0} />);
    await waitFor(() => expect((screen.getByLabelText("编辑译文") as HTMLTextAreaElement).value).toBe("半句"));
    // Given up: the next opening shows the stored text again.
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    cleanup();
    render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("甲。");
    expect(screen.queryByLabelText("编辑译文")).toBeNull();
  });

  it("starts a stopped runtime when asked and runs against its address with its provider", async () => {
    settingsStore.reset();
    const { fake } = jobCore(["A."], [{}]);
    llamaRun(fake)
      .on("get_managed_rwkv_runtime_status", () =>
        runtimeStatus([profileStatus("lightning", "unsupported"), profileStatus("llama", "stopped")]),
      )
      .on("start_managed_rwkv_runtime", () => ({
        pid: 1,
        port: 41001,
        baseUrl: "http://127.0.0.1:41001",
        startedAt: "",
        command: [],
        message: "本地 RWKV 运行时已就绪。",
      }));
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    fireEvent.click(await screen.findByRole("button", { name: "启动并翻译" }));
    await waitFor(() => expect(fake.callsOf("start_rwkv_llama_cpp_chat_run")).toHaveLength(1));
    expect(fake.callsOf("start_managed_rwkv_runtime")).toEqual([{ profileId: "linux-x64-llamacpp-vulkan" }]);
    expect(fake.callsOf("start_rwkv_llama_cpp_chat_run")[0].request).toMatchObject({
      baseUrl: "http://127.0.0.1:41001",
    });
  });

  it("uses the runtime that runs now without starting another", async () => {
    settingsStore.reset();
    const { fake } = jobCore(["A."], [{}]);
    llamaRun(fake).on("get_managed_rwkv_runtime_status", () =>
      runtimeStatus([
        profileStatus("lightning", "unsupported"),
        profileStatus("llama", "ready", "http://127.0.0.1:41000"),
      ]),
    );
    await openReady(fake);
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    await waitFor(() => expect(fake.callsOf("start_rwkv_llama_cpp_chat_run")).toHaveLength(1));
    expect(fake.callsOf("start_rwkv_llama_cpp_chat_run")[0].request).toMatchObject({
      baseUrl: "http://127.0.0.1:41000",
    });
    expect(fake.callsOf("start_managed_rwkv_runtime")).toHaveLength(0);
  });
});

describe("document view details", () => {
  it("offers no translate or export for a blank document", async () => {
    remoteSettings();
    const { fake } = jobCore([], []);
    await openReady(fake);
    expect(await screen.findByText("这是一个空白文档。")).toBeTruthy();
    for (const name of ["翻译全部", "强制重译", "导出"])
      expect(screen.getByRole("button", { name }).hasAttribute("disabled")).toBe(true);
  });

  it("exports through the one 导出 button and says where the file went with its size", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(["A."], [{ status: "done", translatedText: "甲。" }]);
    fake
      .on("pick_velmora_export_path", () => "/home/u/out/job-2.zh-CN.bilingual.txt")
      .on("export_velmora_translation_file", () => ({
        job: bundle.job,
        targetPath: "/home/u/out/job-2.zh-CN.bilingual.txt",
        kind: "bilingual",
        bytesWritten: 1536,
        filesWritten: 1,
        message: "导出完成。",
      }));
    await openReady(fake);
    await waitFor(() => expect(screen.getByRole("button", { name: "导出" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "双语对照" }));
    await waitFor(() => expect(fake.callsOf("export_velmora_translation_file")).toHaveLength(1));
    expect(fake.callsOf("export_velmora_translation_file")[0]).toMatchObject({
      kind: "bilingual",
      targetPath: "/home/u/out/job-2.zh-CN.bilingual.txt",
    });
    expect(fake.callsOf("pick_velmora_export_path")[0]).toEqual({
      defaultFilename: "job-2.zh-CN.bilingual.txt",
      format: "txt",
    });
    render(<Notices />);
    expect(await screen.findByText("已导出到 job-2.zh-CN.bilingual.txt（1.5 KB）。")).toBeTruthy();
  });

  it("keeps the saved source when a read of the job asked for before the save answers after it", async () => {
    remoteSettings();
    const { fake, bundle } = jobCore(["A.", "B."], [{}, {}]);
    const edited = textJob("job-2", ["A.", "B.", "C."]);
    let answerRead: ((b: typeof bundle) => void) | null = null;
    fake.on("update_txt_source_file", () => edited);
    setBridge(fake);
    const view = render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("B.");
    // A read of the job that stays out while the source is saved.
    fake.on("load_velmora_job", () => new Promise((resolve) => (answerRead = resolve)));
    view.rerender(<DocumentView jobId="job-2" reloadKey={1} />);
    await waitFor(() => expect(answerRead).not.toBeNull());

    fireEvent.click(screen.getByRole("button", { name: "编辑原文" }));
    fireEvent.change(screen.getByLabelText("原文"), { target: { value: "A.\n\nB.\n\nC." } });
    fireEvent.click(screen.getByRole("button", { name: "保存原文" }));
    expect(await screen.findByText("C.")).toBeTruthy();
    await act(async () => answerRead!(bundle));
    expect(screen.getByText("C.")).toBeTruthy();
    expect(document.querySelector(".document-summary")!.textContent).toContain("共 3 段");
  });

  it("closes 历史版本 and a dialog with Esc, giving focus back to the control that opened them", async () => {
    remoteSettings();
    const { fake } = jobCore(["A."], [{ status: "edited", translatedText: "我的。" }]);
    await openReady(fake);
    await screen.findByText("我的。");
    const history = screen.getByRole("button", { name: /^历史版本/ });
    history.focus();
    fireEvent.click(history);
    expect(screen.getByRole("complementary", { name: "历史版本" })).toBeTruthy();
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("complementary", { name: "历史版本" })).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(history));

    const force = screen.getByRole("button", { name: "强制重译" });
    await waitFor(() => expect(force.hasAttribute("disabled")).toBe(false));
    force.focus();
    fireEvent.click(force);
    const dialog = await screen.findByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(force));
    expect(fake.callsOf("start_rwkv_translation_run")).toHaveLength(0);
  });

  it("refuses an unfinished export before asking where to, and drops the message with its document", async () => {
    remoteSettings();
    const { fake } = jobCore(["A.", "B."], [{ status: "done", translatedText: "甲。" }, {}]);
    fake.on("pick_velmora_export_path", () => "/home/u/out/x.txt");
    setBridge(fake);
    render(<Notices />);
    const view = render(<DocumentView jobId="job-2" reloadKey={0} />);
    await screen.findByText("甲。");
    await waitFor(() => expect(screen.getByRole("button", { name: "导出" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "仅译文" }));
    expect(await screen.findByText("还有 1 段没有完成翻译，全部完成后才能导出。")).toBeTruthy();
    expect(fake.callsOf("pick_velmora_export_path")).toHaveLength(0);
    view.unmount();
    await waitFor(() => expect(screen.queryByText(/全部完成后才能导出/)).toBeNull());
  });

  it("renders Markdown inline markup and reflows plain-text paragraphs, the stored text untouched", async () => {
    remoteSettings();
    const md = jobCore(["将文件**拖入窗口**，支持 `.md`"], [{}], { format: "markdown" });
    await openReady(md.fake);
    const source = await screen.findByText("拖入窗口");
    expect(source.tagName).toBe("STRONG");
    expect(screen.getByText(".md").tagName).toBe("CODE");
    expect(document.body.textContent).not.toContain("**");
    expect(md.bundle.segments[0].sourceText).toBe("将文件**拖入窗口**，支持 `.md`");
    cleanup();
    // Another document under the same id: nothing of the last one's copy stands for it.
    forgetRecentDocuments();

    const txt = jobCore(["a line\nbroken by the file"], [{}]);
    await openReady(txt.fake);
    expect(await screen.findByText("a line broken by the file")).toBeTruthy();
  });
});

describe("a document opened again", () => {
  it("shows its rows and translations at once, then what the core reads again", async () => {
    remoteSettings();
    const { fake } = jobCore(["A.", "B."], [{ status: "done", translatedText: "甲。" }, {}]);
    setBridge(fake);
    const view = render(<DocumentView key="job-2" jobId="job-2" reloadKey={0} />);
    expect(await screen.findByText("甲。")).toBeTruthy();
    view.unmount();

    // The core's answers are slow this time: the rows show from the last opening meanwhile.
    let answer: (() => void) | null = null;
    const gate = new Promise<void>((resolve) => (answer = resolve));
    const edited = translationFor(textJob("job-2", ["A.", "B."]), [
      { status: "done", translatedText: "甲。" },
      { status: "edited", translatedText: "乙。" },
    ]);
    fake
      .on("load_velmora_job", async () => {
        await gate;
        return textJob("job-2", ["A.", "B."]);
      })
      .on("ensure_velmora_translation_file", () => edited);
    // The stored job changed since (the list read its new time).
    act(() => updateSummary({ ...jobsStore.get().jobs[0], updatedAt: "1700000099999" }));
    render(<DocumentView key="job-2" jobId="job-2" reloadKey={0} />);
    expect(screen.getByText("甲。")).toBeTruthy();
    expect(screen.getAllByRole("listitem")).toHaveLength(2);
    await act(async () => answer!());
    expect(await screen.findByText("乙。")).toBeTruthy();
  });

  it("is not read again when its stored job did not change since it was left", async () => {
    remoteSettings();
    const { fake } = jobCore(["A.", "B."], [{ status: "done", translatedText: "甲。" }, {}]);
    setBridge(fake);
    const view = render(<DocumentView key="job-2" jobId="job-2" reloadKey={0} />);
    expect(await screen.findByText("甲。")).toBeTruthy();
    await waitFor(() => expect(fake.callsOf("ensure_velmora_translation_file")).toHaveLength(1));
    view.unmount();
    render(<DocumentView key="job-2" jobId="job-2" reloadKey={0} />);
    expect(screen.getByText("甲。")).toBeTruthy();
    await act(async () => undefined);
    expect(fake.callsOf("load_velmora_job")).toHaveLength(1);
    expect(fake.callsOf("ensure_velmora_translation_file")).toHaveLength(1);
  });
});
