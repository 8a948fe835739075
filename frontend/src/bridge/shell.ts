// The bridge the shell injects into every page it serves. Until the page finds one (a
// plain browser, a test), calls fail with a clear text instead of hanging.
import type { ShellBridge, Unlisten } from "./types";

interface InjectedBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> | Unlisten;
  windowLabel?: string | (() => string);
  label?: string;
}

declare global {
  interface Window {
    __VELMORA_BRIDGE__?: InjectedBridge;
  }
}

const NO_SHELL = "Velmora 外壳桥接不可用。";

export function shellBridge(): ShellBridge {
  const injected = () => window.__VELMORA_BRIDGE__;
  return {
    async invoke(command, args = {}) {
      const bridge = injected();
      if (!bridge) throw NO_SHELL;
      return bridge.invoke(command, args);
    },
    async listen(event, handler) {
      const bridge = injected();
      if (!bridge) return () => {};
      return await bridge.listen(event, handler);
    },
    windowLabel() {
      const bridge = injected();
      const label = bridge?.windowLabel ?? bridge?.label;
      if (typeof label === "function") return label();
      return label ?? "main";
    },
  };
}
