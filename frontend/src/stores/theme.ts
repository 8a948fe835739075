// Light, dark or the system's choice; the window frame follows through the shell.
import * as api from "../bridge/commands";
import { errorText } from "../bridge";
import { pushError } from "./notices";
import type { ThemeMode } from "./settingsStore";

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function applyTheme(mode: ThemeMode, tellShell: boolean) {
  const dark = mode === "dark" || (mode === "system" && systemPrefersDark());
  document.documentElement.dataset.theme = dark ? "dark" : "light";
  if (tellShell) {
    api.windowSetTheme(mode === "system" ? null : mode).catch((e) => pushError(errorText(e)));
  }
}

export function watchSystemTheme(onChange: () => void): () => void {
  if (typeof window.matchMedia !== "function") return () => {};
  const query = window.matchMedia("(prefers-color-scheme: dark)");
  query.addEventListener?.("change", onChange);
  return () => query.removeEventListener?.("change", onChange);
}
