// The window's own title area: drag to move, double click to maximize, and the three
// window buttons.
import type { MouseEvent } from "react";
import * as api from "../bridge/commands";
import { errorText } from "../bridge";
import { pushError } from "../stores/notices";

const report = (p: Promise<unknown>) => p.catch((e) => pushError(errorText(e)));

export function TitleBar({ title, onToggleSidebar }: { title: string; onToggleSidebar?: () => void }) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest("button")) return;
    if (e.detail === 2) void report(api.windowToggleMaximize());
    else void report(api.windowStartDragging());
  };
  return (
    <header className="titlebar" onMouseDown={onMouseDown}>
      {onToggleSidebar ? (
        <button
          className="icon-button titlebar-menu"
          aria-label="切换侧栏"
          title="切换侧栏（Ctrl+B）"
          onClick={onToggleSidebar}
        >
          ☰
        </button>
      ) : null}
      <img className="titlebar-icon" src="/icon.png" alt="" />
      <span className="titlebar-title">{title}</span>
      <span className="titlebar-spacer" />
      <button className="window-button" aria-label="最小化" onClick={() => void report(api.windowMinimize())}>
        ─
      </button>
      <button className="window-button" aria-label="最大化" onClick={() => void report(api.windowToggleMaximize())}>
        ☐
      </button>
      <button className="window-button window-close" aria-label="关闭" onClick={() => void report(api.processExit())}>
        ✕
      </button>
    </header>
  );
}
