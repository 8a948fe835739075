// A bridge for tests: commands answer from handlers, events are pushed with emit().
// An unknown command answers like the shell does for a missing one.
import type { CommandFailure, ErrorCode } from "./errors";
import type { ShellBridge, Unlisten } from "./types";

// What a handler throws to fail the way the core does.
export const failure = (code: ErrorCode, message: string, detail?: string): CommandFailure =>
  detail === undefined ? { code, message } : { code, message, detail };
export const commandNotFound = (command: string) =>
  failure("command-not-found", `Command ${command} not found`, command);

export type FakeHandler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements ShellBridge {
  readonly calls: FakeCall[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(private label = "main") {}

  on(command: string, handler: FakeHandler): this {
    this.handlers.set(command, handler);
    return this;
  }

  setLabel(label: string) {
    this.label = label;
  }

  emit(event: string, payload: unknown) {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const handler = this.handlers.get(command);
    if (!handler) throw commandNotFound(command);
    return handler(args);
  }

  async listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    set.add(handler);
    return () => {
      set!.delete(handler);
    };
  }

  windowLabel(): string {
    return this.label;
  }
}
