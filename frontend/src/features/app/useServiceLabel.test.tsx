import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { IDLE_RUN, updateRun } from "../../stores/runStore";
import { settingsStore } from "../../stores/settingsStore";
import { useRunAddressLabel } from "./useServiceLabel";

it("says the address a run uses, and that a change made meanwhile waits for the next run", () => {
  settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:8000" });
  const { result, rerender } = renderHook(() =>
    useRunAddressLabel("job-1", settingsStore.get().rwkv, "远程服务 · http://127.0.0.1:8000"),
  );
  expect(result.current).toBe("远程服务 · http://127.0.0.1:8000");

  act(() => updateRun("job-1", () => ({ ...IDLE_RUN, active: true, baseUrl: "http://127.0.0.1:8000/" })));
  expect(result.current).toBe("正在翻译 · http://127.0.0.1:8000/");

  act(() => settingsStore.patchRwkv({ baseUrl: "http://127.0.0.1:8001" }));
  rerender();
  expect(result.current).toBe("正在翻译 · http://127.0.0.1:8000/ · 更改的服务设置从下一次翻译起使用");

  act(() => updateRun("job-1", (v) => ({ ...v, active: false })));
  expect(result.current).toBe("远程服务 · http://127.0.0.1:8000");
});
