// Where an installation takes one file from when the build knows no source for it: a local
// path (typed or picked) or a download address, with the SHA-256 and size to check it by.
export interface SourceValue {
  location: string;
  sha256: string;
  size: string;
}

export const emptySource: SourceValue = { location: "", sha256: "", size: "" };

export function SourceFields(props: {
  title: string;
  name: string; // names the inputs: "<name> SHA-256", "<name>大小（字节）"
  locationLabel: string;
  value: SourceValue;
  onChange: (value: SourceValue) => void;
  onPick?: () => void;
  shaPlaceholder: string;
  sizePlaceholder: string;
  locationPlaceholder?: string;
}) {
  const { value, onChange } = props;
  return (
    <div className="field source-fields">
      <span className="field-label">{props.title}</span>
      <div className="input-row">
        <input
          className="input"
          aria-label={props.locationLabel}
          placeholder={props.locationPlaceholder}
          value={value.location}
          onChange={(e) => onChange({ ...value, location: e.target.value })}
        />
        {props.onPick ? (
          <button className="button" onClick={props.onPick}>
            选择文件…
          </button>
        ) : null}
      </div>
      <div className="input-row">
        <input
          className="input"
          aria-label={`${props.name} SHA-256`}
          placeholder={props.shaPlaceholder}
          value={value.sha256}
          onChange={(e) => onChange({ ...value, sha256: e.target.value })}
        />
        <input
          className="input narrow"
          aria-label={`${props.name}大小（字节）`}
          placeholder={props.sizePlaceholder}
          value={value.size}
          onChange={(e) => onChange({ ...value, size: e.target.value })}
        />
      </div>
    </div>
  );
}

const textOrNull = (text: string) => (text.trim() ? text.trim() : null);

// A typed size: digits only, else none.
export function sizeOrNull(text: string): number | null {
  const t = text.trim();
  return /^\d+$/.test(t) ? Number(t) : null;
}

export function sourceOptions(value: SourceValue) {
  return { location: textOrNull(value.location), sha256: textOrNull(value.sha256), sizeBytes: sizeOrNull(value.size) };
}

export const isDownloadAddress = (text: string) => /^https?:\/\//i.test(text.trim());

// What a source needs before an installation may start with it, and the check of the typed
// values: the first wrong or missing one named by its field, or null when all is well.
export interface SourceRules {
  name: string; // the field names' stem, as in SourceFields
  locationLabel: string;
  localOnly: boolean; // the install takes only a file on this computer
  // What a given source needs: its digest and size ("both"), its digest alone ("digest"), or
  // both as soon as either is typed, the catalogue's values serving otherwise ("pair").
  needs: "both" | "digest" | "pair";
}

export function checkSource(value: SourceValue, rules: SourceRules): string | null {
  const location = value.location.trim();
  const sha = value.sha256.trim();
  const size = value.size.trim();
  if (rules.localOnly && isDownloadAddress(location)) {
    return `「${rules.locationLabel}」只能是这台电脑上的文件：请先把它下载到本机，再选择该文件。`;
  }
  if (sha && !/^[0-9a-fA-F]{64}$/.test(sha))
    return `「${rules.name} SHA-256」应为 64 位十六进制字符，现在是 ${sha.length} 位。`;
  if (size && !/^\d+$/.test(size)) return `「${rules.name}大小（字节）」应为字节数（只含数字），现在是“${size}”。`;
  if (size && Number(size) === 0) return `「${rules.name}大小（字节）」不能为 0。`;
  if (!location && (sha || size)) return `请填写「${rules.locationLabel}」，或清空它的 SHA-256 与大小。`;
  if (!location) return null;
  // A file on this computer is its own reference: the core reads its size and digest.
  if (!isDownloadAddress(location)) return null;
  const pair = rules.needs === "both" || (rules.needs === "pair" && (sha || size));
  if ((pair || rules.needs === "digest") && !sha) return `请填写「${rules.name} SHA-256」：安装时要用它校验这个文件。`;
  if (pair && !size) return `请填写「${rules.name}大小（字节）」：安装时会按它核对文件大小。`;
  return null;
}
