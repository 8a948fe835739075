import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import type { RwkvTranslationRunSnapshot, TranslationSegment } from "../../bridge/records";
import { textJob, translationFor } from "../../testing/builders";
import { settingsStore } from "../settings/settingsStore";
import { DocumentView } from "./DocumentView";

function remoteSettings() {
  settingsStore.reset();
  settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9", endpoint: "/v1/batch/completions" });
  settingsStore.setSecrets("tok", "pw");
}

// The run stand-in: the start answers when the test says so; polls show progress.
function fakeCore() {
  const bundle = textJob("job-1", ["First paragraph.", "Second paragraph."]);
  let translation = translationFor(bundle);
  const fake = new FakeBridge();
  let finishRun: (() => void) | null = null;
  const snapshot = (state: RwkvTranslationRunSnapshot["state"], done: string[], segments: TranslationSegment[]): RwkvTranslationRunSnapshot => ({
    runId: "r", jobId: "job-1", translationFileId: translation.translationFile.id, state, completedSegmentIds: done,
    failedSegmentIds: [], message: state === "completed" ? "翻译运行完成。" : `已完成 ${done.length} 段。`,
    translationFile: translation.translationFile, segments,
  });
  fake
    .on("load_velmora_job", () => bundle)
    .on("ensure_velmora_translation_file", () => translation)
    .on("load_velmora_translation_file", () => translation)
    .on("get_rwkv_translation_run_status", () =>
      snapshot("running", [bundle.segments[0].id], translation.segments.map((s, i) => (i === 0 ? { ...s, status: "done", translatedText: "第一段。" } : { ...s, status: "translating" }))),
    )
    .on("start_rwkv_translation_run", () =>
      new Promise((resolve) => {
        finishRun = () => {
          translation = {
            ...translation,
            segments: translation.segments.map((s, i) => ({ ...s, status: "done", translatedText: i === 0 ? "第一段。" : "第二段。" })),
          };
          resolve(snapshot("completed", bundle.segments.map((s) => s.id), translation.segments));
        };
      }),
    )
    .on("save_velmora_translation_segments", (args) => {
      translation = { ...translation, segments: args.segments as TranslationSegment[] };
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
      jobId: "job-1", translationFileId: "tr-file-1-zh-cn", baseUrl: "http://127.0.0.1:9", endpoint: "/v1/batch/completions",
      internalToken: "tok", bodyPassword: "pw", sourceLang: "en", targetLang: "zh-CN", batchSize: 8,
      sourceSegmentIds: core.bundle.segments.map((s) => s.id),
    });

    // A poll during the run shows the counts and the first translation.
    expect(await screen.findByText("已完成 1 / 2 段", {}, { timeout: 2000 })).toBeTruthy();
    expect(screen.getByText("第一段。")).toBeTruthy();
    expect(screen.getByRole("button", { name: "暂停" })).toBeTruthy();

    await act(async () => core.finish());
    expect(await screen.findByText("第二段。")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("button", { name: "暂停" })).toBeNull());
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
    expect((saved.segments as TranslationSegment[])[1]).toMatchObject({ translatedText: "我的译文", status: "edited", error: null });
    // Only the edited entry is named, so the core keeps what a run stored meanwhile.
    expect(saved.changedSegmentIds).toEqual([(saved.segments as TranslationSegment[])[1].sourceSegmentId]);
    expect(screen.getByText("已编辑")).toBeTruthy();
  });

  it("shows the core's error when a run cannot start", async () => {
    remoteSettings();
    const core = fakeCore();
    core.fake.on("start_rwkv_translation_run", () => {
      throw "Command start_rwkv_translation_run not found";
    });
    setBridge(core.fake);
    render(<DocumentView jobId="job-1" reloadKey={0} />);
    await screen.findByText("First paragraph.");
    await waitFor(() => expect(screen.getByRole("button", { name: "翻译全部" }).hasAttribute("disabled")).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "翻译全部" }));
    expect((await screen.findByRole("alert")).textContent).toContain("Command start_rwkv_translation_run not found");
  });
});
