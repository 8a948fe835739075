// The one action on the runtime the panel runs at a time (install, start, stop, probe, logs,
// diagnose, repair): which one runs, and what the last one said or why it failed. The status
// is read again after each.
import { useState } from "react";
import { errorText } from "../../bridge";

export function useRuntimeTask(refresh: () => Promise<void>) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);

  // `failed` words a failure (what the command rejected with) for the person; by default it is
  // said as it came.
  const act = async (
    label: string,
    work: () => Promise<string | null>,
    failed: (error: unknown) => string = errorText,
  ) => {
    setBusy(label);
    setError(null);
    setNote(null);
    try {
      setNote(await work());
    } catch (e) {
      setError(failed(e));
    } finally {
      setBusy(null);
      void refresh();
    }
  };

  return { busy, error, note, setError, setNote, clearError: () => setError(null), act };
}

export type RuntimeTask = ReturnType<typeof useRuntimeTask>;
