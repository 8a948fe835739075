import { describe, expect, it } from "vitest";
import { act, render, screen } from "@testing-library/react";
import { createStore, useStore } from "./store";

describe("module store", () => {
  it("renders a view again when the part it follows changes, and not for other parts", () => {
    const store = createStore({ shown: 1, other: 1 });
    let renders = 0;
    function View() {
      renders += 1;
      return <span data-testid="shown">{useStore(store, (v) => v.shown)}</span>;
    }
    render(<View />);
    act(() => store.update((v) => ({ ...v, other: 2 })));
    expect(renders).toBe(1);
    act(() => store.update((v) => ({ ...v, shown: 2 })));
    expect(screen.getByTestId("shown").textContent).toBe("2");
    expect(renders).toBe(2);
  });

  it("stops telling a listener once it unsubscribed", () => {
    const store = createStore(0);
    const heard: number[] = [];
    const stop = store.subscribe(() => heard.push(store.get()));
    store.set(1);
    store.set(1);
    stop();
    store.set(2);
    expect(heard).toEqual([1, 1]);
  });
});
