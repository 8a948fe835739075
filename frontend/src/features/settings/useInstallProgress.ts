// Follows an installation's progress events while the page shows it. The runtime's progress
// is also read once on arrival, so a screen opened during an installation shows it at once.
import { useEffect, useState } from "react";
import { invoke, listen } from "../../bridge";
import type { InstallProgress } from "../../bridge/records";

export function useInstallProgress(
  event: string,
  pollCommand?: string,
): [InstallProgress | null, (p: InstallProgress | null) => void] {
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    let heard = false;
    void listen<InstallProgress>(event, (p) => {
      heard = true;
      setProgress(p);
    }).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    if (pollCommand) {
      invoke<InstallProgress>(pollCommand).then(
        (p) => !gone && !heard && setProgress(p),
        () => {},
      );
    }
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event, pollCommand]);
  return [progress, setProgress];
}
