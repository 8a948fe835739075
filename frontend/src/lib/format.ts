// Small display helpers.
export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !Number.isFinite(bytes)) return "—";
  const units = ["B", "KB", "MB", "GB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

// The core's timestamps are decimal Unix milliseconds.
export function formatTime(ms: string | null | undefined): string {
  if (!ms) return "—";
  const n = Number(ms);
  const date = Number.isFinite(n) && /^\d+$/.test(ms) ? new Date(n) : new Date(ms);
  if (Number.isNaN(date.getTime())) return ms;
  const pad = (v: number) => String(v).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// `addition` at the end of the text's first line, before any details lines below it.
export function onFirstLine(text: string, addition: string): string {
  const end = text.indexOf("\n");
  return end < 0 ? text + addition : text.slice(0, end) + addition + text.slice(end);
}

// The last part of a path, for the user: "/tmp/a/gpl-3.txt" reads "gpl-3.txt".
export function pathName(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1) || path;
}
