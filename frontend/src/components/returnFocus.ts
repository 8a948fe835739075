// A panel or dialog gives focus back to the control that opened it when it closes, so the
// keyboard goes on where it was instead of at the top of the page.
import { useEffect, useLayoutEffect, useRef } from "react";

// Where focus was before the panel took it; when the panel goes and focus went with it (to the
// page body), focus returns there if that control is still in the page and can take it.
export function useReturnFocus() {
  const opener = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    const active = document.activeElement;
    opener.current = active instanceof HTMLElement && active !== document.body ? active : null;
    return () => {
      const back = opener.current;
      // After the panel's nodes are gone: the browser has moved focus to the body by then.
      queueMicrotask(() => {
        const now = document.activeElement;
        if (back && back.isConnected && (!now || now === document.body)) back.focus();
      });
    };
  }, []);
}

// Esc closes a panel that is not a dialog; a dialog over it, or an editor inside that already
// took the key, goes first.
export function useEscapeCloses(onClose: () => void) {
  const latest = useRef(onClose);
  latest.current = onClose;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || document.querySelector("[role='dialog']")) return;
      e.preventDefault();
      latest.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

// The control that started a run gets focus back when the run ends, if focus was lost meanwhile
// (its 暂停 button went, or the control itself was disabled while the run went). Hand the
// returned handler to the clicks of the controls' container.
export function useFocusBackAfterRun(active: boolean) {
  const starter = useRef<HTMLButtonElement | null>(null);
  const wasActive = useRef(active);
  useEffect(() => {
    if (wasActive.current && !active) {
      const el = starter.current;
      const now = document.activeElement;
      if (el?.isConnected && !el.disabled && (!now || now === document.body)) el.focus();
    }
    wasActive.current = active;
  }, [active]);
  return (e: { target: EventTarget }) => {
    if (active) return;
    const button = (e.target as HTMLElement).closest?.("button");
    if (button) starter.current = button;
  };
}
