import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";
import { forgetRecentDocuments } from "./features/document/useDocument";
import { forgetRuns } from "./features/document/useTranslationRun";
import { forgetPdfPageCounts } from "./lib/pdfPageCount";
import { selectionStore } from "./lib/selectionStore";
import { settingsStore } from "./lib/settingsStore";
import { unfinishedRunsStore } from "./lib/unfinishedRuns";

afterEach(() => {
  cleanup();
  setBridge(null);
  forgetRuns();
  forgetRecentDocuments();
  forgetPdfPageCounts();
  settingsStore.reset();
  selectionStore.reset();
  unfinishedRunsStore.reset();
  localStorage.clear();
  window.location.hash = "";
});
