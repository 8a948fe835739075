// Follows an installation's progress events while the page shows it. The runtime's progress
// is also read once on arrival, so a screen opened during an installation shows it at once.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../bridge";
import type { EventName } from "../../bridge/events";
import type { InstallProgress } from "../../bridge/records";
import { useBridgeEvent } from "../../bridge/subscribe";

type InstallProgressEvent = Extract<EventName, "managed-rwkv://install-progress" | "managed-pdf2zh://install-progress">;

export function useInstallProgress(
  event: InstallProgressEvent,
  pollCommand?: string,
): [InstallProgress | null, (p: InstallProgress | null) => void] {
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  // An event heard before the read answers is newer than the read.
  const heard = useRef(false);
  useBridgeEvent(event, (p) => {
    heard.current = true;
    setProgress(p);
  });
  useEffect(() => {
    if (!pollCommand) return;
    let gone = false;
    invoke<InstallProgress>(pollCommand).then(
      (p) => !gone && !heard.current && setProgress(p),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [pollCommand]);
  return [progress, setProgress];
}
