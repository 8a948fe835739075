// Clearing all local data: the core deletes what it keeps, the page drops its stored state
// and the job list, and the secrets the core held are emptied too.
import { useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { LocalDataResetReport } from "../../bridge/records";
import { jobsStore } from "../../stores/jobsStore";
import { noteLocalDataCleared } from "../../stores/localDataReset";
import { selectionStore } from "../../stores/selectionStore";
import { settingsStore } from "../../stores/settingsStore";
import { forgetTranslationDrafts } from "../../stores/translationDrafts";
import { unfinishedRunsStore } from "../../stores/unfinishedRuns";
import { saveSecrets } from "./secrets";

// The core's label of the job folder: listing the documents creates it, also with none there.
const JOBS_ITEM = "任务历史与缓存";

export function useLocalDataReset() {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<LocalDataResetReport | null>(null);
  // What the report names as deleted, less a job folder that held no document.
  const [deleted, setDeleted] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);

  const clear = async () => {
    setConfirming(false);
    setBusy(true);
    setError(null);
    const hadJobs = !jobsStore.get().loaded || jobsStore.get().jobs.length > 0;
    try {
      const r = await api.clearLocalData();
      setDeleted(r.items.filter((i) => i.deleted && (hadJobs || i.label !== JOBS_ITEM)).map((i) => i.label));
      settingsStore.reset();
      selectionStore.reset();
      unfinishedRunsStore.reset();
      forgetTranslationDrafts();
      jobsStore.cleared();
      noteLocalDataCleared();
      setReport(r);
      // The token and body password were part of the settings the reset clears.
      const secretError = await saveSecrets("", "");
      if (secretError) setError(secretError);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const restart = () => void api.processRestart().catch((e) => setError(errorText(e)));
  return { confirming, setConfirming, busy, report, deleted, error, clearError: () => setError(null), clear, restart };
}
