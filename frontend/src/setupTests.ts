import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";
import { forgetRuns } from "./features/document/useTranslationRun";

afterEach(() => {
  cleanup();
  setBridge(null);
  forgetRuns();
  localStorage.clear();
  window.location.hash = "";
});
