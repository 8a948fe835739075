// The updater as the about section drives it: the program's version, the check, the
// download and installation with its progress, and the restart.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import { EVENTS } from "../../bridge/events";
import { subscribe } from "../../bridge/subscribe";
import { formatBytes } from "../../lib/format";
import { useSettings } from "../../stores/settingsStore";
import { updateErrorText } from "./updateCheck";

export function useUpdater() {
  const settings = useSettings();
  const [version, setVersion] = useState<string | null>(null);
  const [update, setUpdate] = useState<Record<string, unknown> | null | undefined>(undefined);
  const [state, setState] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [installed, setInstalled] = useState(false);

  useEffect(() => {
    api.appVersion().then(setVersion, (e) => setError(errorText(e)));
  }, []);

  const check = async () => {
    setState("正在检查更新…");
    setError(null);
    try {
      setUpdate(await api.updaterCheck(settings.downloadProxy.url));
    } catch (e) {
      setError(updateErrorText(e));
    } finally {
      setState(null);
    }
  };

  const install = async () => {
    if (!update) return;
    setState("正在下载并安装更新…");
    setError(null);
    let received = 0;
    let total: number | null = null;
    const unlisten = await subscribe(EVENTS.updaterProgress, (p) => {
      if (p.event === "Started") total = p.data?.contentLength ? Number(p.data.contentLength) : null;
      else if (p.event === "Progress") received += p.data?.chunkLength ?? 0;
      if (p.event === "Finished") setState("正在安装更新…");
      else setState(`正在下载更新… ${formatBytes(received)}${total ? ` / ${formatBytes(total)}` : ""}`);
    }).catch(() => () => {});
    try {
      await api.updaterDownloadAndInstall(typeof update.rid === "number" ? { rid: update.rid } : {});
      setInstalled(true);
    } catch (e) {
      setError(updateErrorText(e));
    } finally {
      unlisten();
      setState(null);
    }
  };

  const restart = () => void api.processRestart().catch((e) => setError(errorText(e)));
  return { version, update, state, error, clearError: () => setError(null), installed, check, install, restart };
}
