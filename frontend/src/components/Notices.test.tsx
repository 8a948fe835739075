import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { clearNotices, pushError, pushInfo } from "../stores/notices";
import { Notices } from "./Notices";

afterEach(() => act(() => clearNotices()));

describe("notices", () => {
  it("keeps one result at a time, by the file's name, beside the errors, whose raw cause is folded away", () => {
    render(<Notices />);
    act(() => {
      pushError("无法读取 RWKV API 响应: Empty reply from server");
      pushInfo("已导出到 /home/ann/Downloads/guide.zh-CN.md（2.1 KB）。");
      pushInfo("已导出到 /home/ann/Downloads/guide.zh-CN.bilingual.md（3.0 KB）。");
    });
    const texts = [...document.querySelectorAll(".notice-text")].map((n) => n.textContent);
    expect(texts).toEqual([
      "无法读取 RWKV API 响应：连接在回复途中断开了，服务可能已经停止。请确认服务仍在运行后重试。",
      "已导出到 guide.zh-CN.bilingual.md（3.0 KB）。",
    ]);
    const detail = screen.getByText("详细信息").closest("details")!;
    expect(detail.open).toBe(false);
    expect(detail.textContent).toContain("Empty reply from server");
    fireEvent.click(screen.getAllByRole("button", { name: "关闭提示" })[0]);
    expect(document.querySelectorAll(".notice")).toHaveLength(1);
  });
});
