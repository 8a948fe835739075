import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { setBridge } from "./bridge";
import { forgetRecentDocuments } from "./features/document/useDocument";
import { forgetRuns } from "./features/document/useTranslationRun";
import { forgetPdfPageCounts } from "./stores/pdfPageCount";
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
  settingsStore.reset();
  selectionStore.reset();
  unfinishedRunsStore.reset();
  localStorage.clear();
  window.location.hash = "";
});
