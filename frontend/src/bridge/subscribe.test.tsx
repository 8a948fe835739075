import { act, renderHook, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { setBridge } from "./index";
import { EVENTS } from "./events";
import { FakeBridge } from "./fake";
import { useBridgeEvent } from "./subscribe";

describe("useBridgeEvent", () => {
  it("hands each event to the latest handler over one registration, and removes it on unmount", async () => {
    const fake = new FakeBridge();
    setBridge(fake);
    const seen: string[] = [];
    const { rerender, unmount } = renderHook(
      ({ tag }) => useBridgeEvent(EVENTS.menu, (p) => seen.push(`${tag}:${p}`)),
      {
        initialProps: { tag: "a" },
      },
    );
    await waitFor(() => expect(fake.listenerCount(EVENTS.menu)).toBe(1));
    act(() => fake.emit(EVENTS.menu, "open-file"));
    rerender({ tag: "b" });
    act(() => fake.emit(EVENTS.menu, "preferences"));
    expect(fake.listenerCount(EVENTS.menu)).toBe(1);
    unmount();
    fake.emit(EVENTS.menu, "toggle-sidebar");
    expect(seen).toEqual(["a:open-file", "b:preferences"]);
    expect(fake.listenerCount(EVENTS.menu)).toBe(0);
  });

  // The shell answers a registration later than the component may live.
  it("removes a registration that completes after the component left", async () => {
    const fake = new FakeBridge();
    setBridge(fake);
    const { unmount } = renderHook(() => useBridgeEvent(EVENTS.pdfPageProgress, () => {}));
    unmount();
    await act(async () => {});
    expect(fake.listenerCount(EVENTS.pdfPageProgress)).toBe(0);
  });

  it("reports a failed registration", async () => {
    const failing = new FakeBridge();
    failing.listen = () => Promise.reject("listen refused");
    setBridge(failing);
    const errors: unknown[] = [];
    renderHook(() =>
      useBridgeEvent(
        EVENTS.menu,
        () => {},
        (e) => errors.push(e),
      ),
    );
    await waitFor(() => expect(errors).toEqual(["listen refused"]));
  });
});
