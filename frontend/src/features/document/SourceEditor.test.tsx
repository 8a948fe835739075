import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LONG_SOURCE_CHARS, SourceEditor, sourceParts } from "./SourceEditor";

const longText = () =>
  Array.from({ length: 3000 }, (_, i) => `Paragraph ${i} of a long text that is edited in parts.`.repeat(2)).join(
    "\n\n",
  );

describe("source editor", () => {
  it("cuts a long text into parts that join back into it", () => {
    const text = longText() + "\n\n\n\nlast";
    const parts = sourceParts(text);
    expect(parts.length).toBeGreaterThan(10);
    expect(parts.join("\n\n")).toBe(text);
  });

  it("edits a long text in parts and saves the whole text with the change", async () => {
    const text = longText();
    expect(text.length).toBeGreaterThan(LONG_SOURCE_CHARS);
    const onSave = vi.fn();
    render(<SourceEditor initial={text} onSave={onSave} onClose={() => {}} saving={false} />);
    const save = screen.getByRole("button", { name: "保存原文" });
    expect(save.hasAttribute("disabled")).toBe(true);
    const first = (await screen.findByLabelText("原文第 1 部分")) as HTMLTextAreaElement;
    expect(first.value.startsWith("Paragraph 0 ")).toBe(true);
    fireEvent.change(first, { target: { value: "New start.\n\n" + first.value } });
    fireEvent.click(save);
    expect(onSave).toHaveBeenCalledWith("New start.\n\n" + text);
  });

  it("keeps one text area for a short text", () => {
    const onSave = vi.fn();
    render(<SourceEditor initial={"One.\n\nTwo."} onSave={onSave} onClose={() => {}} saving={false} />);
    fireEvent.change(screen.getByLabelText("原文"), { target: { value: "One." } });
    fireEvent.click(screen.getByRole("button", { name: "保存原文" }));
    expect(onSave).toHaveBeenCalledWith("One.");
  });
});
