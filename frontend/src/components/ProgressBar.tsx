// A progress bar; a run that failed in part shows its failed share apart from the done one.
export function ProgressBar({
  percent,
  failedPercent = 0,
  label,
}: {
  percent: number;
  failedPercent?: number;
  label?: string;
}) {
  const value = Math.max(0, Math.min(100, Math.round(percent)));
  const failed = Math.max(0, Math.min(100 - value, Math.round(failedPercent)));
  return (
    <div
      className="progress"
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={value}
      aria-label={label}
    >
      <div className="progress-fill" style={{ width: `${value}%` }} />
      {failed ? (
        <div className="progress-failed" data-testid="progress-failed" style={{ width: `${failed}%` }} />
      ) : null}
    </div>
  );
}
