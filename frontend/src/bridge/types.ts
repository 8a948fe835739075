// The one interface between the page and the shell that hosts it. Everything else in the
// page reaches the shell through the functions of this folder.

export type Unlisten = () => void;

export interface ShellBridge {
  // Runs a command of the core or a plug-in command. Resolves with the command's JSON
  // result; rejects with the command's failure {code, message, detail?} (bridge/errors).
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // Registers a callback for an event pushed by the core; resolves with its remover.
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  // The label of the window that holds the page: "main" or "onboarding".
  windowLabel(): string;
}
