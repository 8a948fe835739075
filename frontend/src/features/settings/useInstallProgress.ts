// Follows an installation's progress events while the page shows it.
import { useEffect, useState } from "react";
import { listen } from "../../bridge";
import type { InstallProgress } from "../../bridge/records";

export function useInstallProgress(event: string): [InstallProgress | null, (p: InstallProgress | null) => void] {
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    void listen<InstallProgress>(event, (p) => setProgress(p)).then((u) => {
      if (gone) u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
  return [progress, setProgress];
}

export function progressPercent(p: InstallProgress | null): number {
  if (!p || !p.bytesTotal) return 0;
  return (p.bytesDone / p.bytesTotal) * 100;
}

export const INSTALL_PHASE: Record<string, string> = {
  idle: "未开始",
  preflight: "准备中",
  downloading: "下载中",
  verifying: "校验中",
  extracting: "解压中",
  "writing-manifest": "写入安装记录",
  activating: "启用中",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};
