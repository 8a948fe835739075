import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";

afterEach(() => {
  cleanup();
  setBridge(null);
  localStorage.clear();
  window.location.hash = "";
});
