// The local sources of a runtime installation (a runtime pack and a model file or address) and
// whether their fields show: they open by themselves where nothing can be downloaded, and the
// install opens them when its refusal asks for a file (useRuntimeInstall).
import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import type { ManagedRwkvProfileStatus } from "../../bridge/records";
import { checkSource, emptySource, type SourceValue } from "../../components/SourceFields";
import { downloadsHere, needsInstall } from "../../lib/runtime";

export function useRuntimeSources(entry: ManagedRwkvProfileStatus | null, onPickError: (text: string) => void) {
  const [showSources, setShowSources] = useState(false);
  const [pack, setPack] = useState<SourceValue>(emptySource);
  const [model, setModel] = useState<SourceValue>(emptySource);

  // Where nothing can be downloaded, local files are the only way on: their fields show at once.
  const localOnly = !!entry && needsInstall(entry) && !downloadsHere(entry);
  useEffect(() => {
    if (localOnly) setShowSources(true);
  }, [localOnly]);

  // What is wrong with the sources as filled in, or null.
  const check = () =>
    checkSource(pack, { name: "运行时程序包", locationLabel: "运行时程序包文件", localOnly: true, needs: "both" }) ??
    checkSource(model, {
      name: "模型",
      locationLabel: "模型文件或地址",
      localOnly: false,
      needs: entry?.profile.modelSha256 ? "pair" : "both",
    });

  const pick = async (open: () => Promise<string | null>, set: (path: string) => void) => {
    try {
      const path = await open();
      if (path) set(path);
    } catch (e) {
      onPickError(errorText(e));
    }
  };

  return { showSources, setShowSources, pack, setPack, model, setModel, check, pick };
}

export type RuntimeSourcesState = ReturnType<typeof useRuntimeSources>;
