// The local runtime's status as the settings choose its profile: read on arrival, whenever the
// choice changes and after every action, with the profile this machine is offered.
import { useCallback, useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { ManagedRwkvRuntimeStatus } from "../../bridge/records";
import { offeredProfile } from "../../lib/runtime";
import { useSettings } from "../../stores/settingsStore";

export function useRuntimeStatus() {
  const chosenId = useSettings().rwkv.managedRuntimeProfileId;
  const [status, setStatus] = useState<ManagedRwkvRuntimeStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);

  const refresh = useCallback(async () => {
    try {
      const s = await api.getRuntimeStatus(chosenId);
      setStatus(s);
      setStatusError(null);
    } catch (e) {
      setStatusError(errorText(e));
    }
  }, [chosenId]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const entry = status ? offeredProfile(status, chosenId) : null;
  return { status, statusError, refresh, entry, profileId: entry?.profile.id ?? null };
}

export type RuntimeStatusState = ReturnType<typeof useRuntimeStatus>;
