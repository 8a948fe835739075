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
import { unfinishedRunsStore } from "../../stores/unfinishedRuns";
import { saveSecrets } from "./secrets";

export function useLocalDataReset() {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [report, setReport] = useState<LocalDataResetReport | null>(null);
  const [error, setError] = useState<string | null>(null);

  const clear = async () => {
    setConfirming(false);
    setBusy(true);
    setError(null);
    try {
      const r = await api.clearLocalData();
      settingsStore.reset();
      selectionStore.reset();
      unfinishedRunsStore.reset();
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
  return { confirming, setConfirming, busy, report, error, clearError: () => setError(null), clear, restart };
}
