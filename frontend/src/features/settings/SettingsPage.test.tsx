import { render, screen, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import { setBridge } from "../../bridge";
import { FakeBridge } from "../../bridge/fake";
import { settingsStore } from "../../stores/settingsStore";
import { SettingsPage } from "./SettingsPage";

it("opened to fix the remote service, puts its address field in view with focus", async () => {
  settingsStore.patchRwkv({ providerPreference: "remote-api", baseUrl: "http://127.0.0.1:9" });
  // Whatever the sections ask the core fails: the page is there all the same.
  setBridge(new FakeBridge());
  const scrolled: Element[] = [];
  Element.prototype.scrollIntoView = function (this: Element) {
    scrolled.push(this);
  };
  try {
    render(<SettingsPage section="engine" onBack={() => undefined} />);
    const address = screen.getByRole("textbox", { name: "服务地址" });
    await waitFor(() => expect(document.activeElement).toBe(address));
    expect(scrolled).toContain(address);
  } finally {
    delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  }
});
