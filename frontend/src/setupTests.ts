import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";
import { forgetRuns } from "./features/document/useTranslationRun";
import { forgetPdfPageCounts } from "./features/document/PdfPageCount";

afterEach(() => {
  cleanup();
  setBridge(null);
  forgetRuns();
  forgetPdfPageCounts();
  localStorage.clear();
  window.location.hash = "";
});
