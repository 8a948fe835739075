import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { buildRows } from "../../lib/segments";
import { textJob, translationFor } from "../../testing/builders";
import { SegmentList } from "./SegmentList";

describe("segment list keys", () => {
  it("moves between segments, selects with Space and edits with Enter", () => {
    const job = textJob("j", ["One.", "Two.", "Three."]);
    const rows = buildRows(job.document, job.segments, translationFor(job).segments, "file-1");
    const onToggle = vi.fn();
    render(<SegmentList rows={rows} selected={new Set()} onToggle={onToggle} editable onSaveEdit={async () => true} />);
    const items = screen.getAllByRole("listitem");
    expect(items.map((i) => i.tabIndex)).toEqual([0, -1, -1]);
    items[0].focus();
    fireEvent.keyDown(items[0], { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[1]);
    fireEvent.keyDown(items[1], { key: "j" });
    expect(document.activeElement).toBe(items[2]);
    fireEvent.keyDown(items[2], { key: "ArrowDown" });
    expect(document.activeElement).toBe(items[2]);
    fireEvent.keyDown(items[2], { key: "Home" });
    expect(document.activeElement).toBe(items[0]);
    fireEvent.keyDown(items[0], { key: " " });
    expect(onToggle).toHaveBeenCalledWith(job.segments[0].id);
    fireEvent.keyDown(items[0], { key: "Enter" });
    const editor = screen.getByLabelText("编辑译文");
    fireEvent.keyDown(editor, { key: "Escape" });
    expect(screen.queryByLabelText("编辑译文")).toBeNull();
    expect(document.activeElement).toBe(items[0]);
  });
});

describe("segment list text", () => {
  it("reflows a wrapped Markdown item and keeps a code block line for line", () => {
    const job = textJob("j", ["Execution speed.  Gumbo gains some of this by\n  virtue of being **written** in C."]);
    const code = {
      ...job.document.blocks[0],
      id: "code",
      type: "code",
      sourceText: "```\nmake\nmake install\n```",
      shouldTranslate: false,
      status: "skipped",
    };
    job.document.blocks.push(code);
    const rows = buildRows(job.document, job.segments, translationFor(job).segments, "file-1");
    render(
      <SegmentList
        rows={rows}
        selected={new Set()}
        onToggle={() => {}}
        editable={false}
        onSaveEdit={async () => true}
        format="markdown"
      />,
    );
    const [item, block] = screen.getAllByRole("listitem").map((r) => r.querySelector(".segment-source")!);
    expect(item.textContent).toBe("Execution speed.  Gumbo gains some of this by virtue of being written in C.");
    expect(item.querySelector("strong")?.textContent).toBe("written");
    expect(block.textContent).toBe("```\nmake\nmake install\n```");
  });
});

describe("segment list errors", () => {
  it("says a failed row's network cause in Chinese with the raw text folded away, once when the run bar says it", () => {
    const raw = "RWKV 请求失败: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";
    const job = textJob("j", ["One.", "Two."]);
    const failed = { status: "failed", error: raw };
    const rows = buildRows(job.document, job.segments, translationFor(job, [failed, failed]).segments, "file-1");
    const { rerender } = render(
      <SegmentList
        rows={rows}
        selected={new Set()}
        onToggle={() => {}}
        editable={false}
        onSaveEdit={async () => true}
      />,
    );
    const errors = () => [...document.querySelectorAll(".segment-error")].map((e) => e.textContent);
    expect(errors()).toHaveLength(2);
    expect([...document.querySelectorAll(".message-detail-text")].map((e) => e.textContent)).toEqual([raw, raw]);
    for (const text of errors()) {
      expect(text).toBe("RWKV 请求失败：这个地址上没有服务应答。请确认服务已经启动，地址与端口填写正确。");
    }
    // The run bar says the same text: the rows say no more.
    const runError = raw;
    rerender(
      <SegmentList
        rows={rows}
        selected={new Set()}
        onToggle={() => {}}
        editable={false}
        onSaveEdit={async () => true}
        runError={runError}
      />,
    );
    expect(errors()).toHaveLength(0);
  });
});

describe("a long segment list", () => {
  const long = () => {
    const job = textJob(
      "j",
      Array.from({ length: 20000 }, (_, i) => `Paragraph ${i}.`),
    );
    return buildRows(job.document, job.segments, translationFor(job).segments, "file-1");
  };

  it("puts only a window of rows in the page, and keys reach any row", () => {
    const rows = long();
    render(<SegmentList rows={rows} selected={new Set()} onToggle={() => {}} editable onSaveEdit={async () => true} />);
    const shown = () => screen.getAllByRole("listitem");
    expect(shown().length).toBeGreaterThan(5);
    expect(shown().length).toBeLessThan(100);
    expect(shown()[0].getAttribute("aria-setsize")).toBe("20000");

    shown()[0].focus();
    fireEvent.keyDown(shown()[0], { key: "End" });
    expect(document.activeElement?.getAttribute("data-row-index")).toBe("19999");
    expect(document.activeElement?.textContent).toContain("Paragraph 19999.");
    expect(shown().length).toBeLessThan(100);
  });

  it("keeps the row being edited, with what was typed, while the list scrolls far from it", () => {
    const rows = long();
    render(<SegmentList rows={rows} selected={new Set()} onToggle={() => {}} editable onSaveEdit={async () => true} />);
    fireEvent.keyDown(screen.getAllByRole("listitem")[0], { key: "Enter" });
    fireEvent.change(screen.getByLabelText("编辑译文"), { target: { value: "半句" } });
    // Focus moves on to another row (a click on its check box), away from the editor.
    fireEvent.focus(screen.getAllByRole("listitem")[1]);
    // The page lays nothing out: the list says it was scrolled far down.
    const list = screen.getByRole("list");
    Object.defineProperty(list, "scrollTop", { configurable: true, get: () => 600000 });
    act(() => {
      fireEvent.scroll(list);
    });
    const indexes = screen.getAllByRole("listitem").map((r) => Number(r.getAttribute("data-row-index")));
    expect(indexes.some((i) => i > 5000)).toBe(true);
    expect(indexes).toContain(0);
    expect((screen.getByLabelText("编辑译文") as HTMLTextAreaElement).value).toBe("半句");
  });
});
