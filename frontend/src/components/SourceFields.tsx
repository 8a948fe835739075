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
          placeholder="大小（字节，可选）"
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
