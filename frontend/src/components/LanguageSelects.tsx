// The source and target language of a document, as two selects with an arrow between.
import { AUTO_SOURCE, languagesWith } from "../lib/languages";

export function LanguageSelects({
  sourceLang,
  targetLang,
  disabled,
  onChange,
}: {
  sourceLang: string | null;
  targetLang: string;
  disabled: boolean;
  onChange: (sourceLang: string | null, targetLang: string) => void;
}) {
  return (
    <>
      <select
        className="select"
        aria-label="源语言"
        value={sourceLang ?? AUTO_SOURCE}
        disabled={disabled}
        onChange={(e) => onChange(e.target.value === AUTO_SOURCE ? null : e.target.value, targetLang)}
      >
        <option value={AUTO_SOURCE}>自动检测</option>
        {languagesWith(sourceLang).map((l) => (
          <option key={l.code} value={l.code}>
            {l.label}
          </option>
        ))}
      </select>
      <span aria-hidden="true">→</span>
      <select
        className="select"
        aria-label="目标语言"
        value={targetLang}
        disabled={disabled}
        onChange={(e) => onChange(sourceLang, e.target.value)}
      >
        {languagesWith(targetLang).map((l) => (
          <option key={l.code} value={l.code}>
            {l.label}
          </option>
        ))}
      </select>
    </>
  );
}
