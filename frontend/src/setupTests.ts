import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";
import { forgetRecentDocuments } from "./features/document/useDocument";
import { forgetRuns } from "./features/document/useTranslationRun";
import { jobsStore } from "./stores/jobsStore";
import { forgetPdfPageCounts } from "./stores/pdfPageCount";
import { forgetPdfRuns } from "./stores/pdfRuns";
import { selectionStore } from "./stores/selectionStore";
import { settingsStore } from "./stores/settingsStore";
import { forgetTranslationDrafts } from "./stores/translationDrafts";
import { unfinishedRunsStore } from "./stores/unfinishedRuns";

afterEach(() => {
  cleanup();
  setBridge(null);
  forgetRuns();
  forgetRecentDocuments();
  forgetPdfPageCounts();
  forgetTranslationDrafts();
  forgetPdfRuns();
  jobsStore.reset();
  settingsStore.reset();
  selectionStore.reset();
  unfinishedRunsStore.reset();
  localStorage.clear();
  window.location.hash = "";
});
