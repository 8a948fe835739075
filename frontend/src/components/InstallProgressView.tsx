// One installation's progress: the bar, phase with bytes and speed, the source in use and
// the installer's own line.
import type { InstallProgress } from "../bridge/records";
import { progressLine, progressPercent, sourceLabel } from "../lib/runtime";
import { ProgressBar } from "./ProgressBar";

export function InstallProgressView({ progress, label }: { progress: InstallProgress; label: string }) {
  const source = sourceLabel(progress.sourceUrl);
  return (
    <div className="install-progress" aria-live="polite">
      <ProgressBar percent={progressPercent(progress)} label={label} />
      <span className="install-line">{progressLine(progress)}</span>
      {source ? <span className="hint">来源：{source}</span> : null}
      {progress.message ? <span className="hint install-message">{progress.message}</span> : null}
    </div>
  );
}
