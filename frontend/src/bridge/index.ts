// The active bridge: the shell's at run time, a fake in tests.
import { shellBridge } from "./shell";
import type { ShellBridge, Unlisten } from "./types";

let active: ShellBridge | null = null;

export function setBridge(bridge: ShellBridge | null) {
  active = bridge;
}

export function bridge(): ShellBridge {
  if (!active) active = shellBridge();
  return active;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(command, args) as Promise<T>;
}

export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return bridge().listen(event, handler as (payload: unknown) => void);
}

export function windowLabel(): string {
  return bridge().windowLabel();
}

export type { ShellBridge, Unlisten } from "./types";
export { errorCode, errorText, failureOf, rawErrorText, userText } from "./errors";
export type { CommandFailure, ErrorCode } from "./errors";
