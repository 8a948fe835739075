// Language choices offered for source and target; codes are what the core stores.
export interface Language {
  code: string;
  label: string;
}

export const LANGUAGES: Language[] = [
  { code: "zh-CN", label: "简体中文" },
  { code: "zh-TW", label: "繁體中文" },
  { code: "en", label: "英语" },
  { code: "ja", label: "日语" },
  { code: "ko", label: "韩语" },
  { code: "fr", label: "法语" },
  { code: "de", label: "德语" },
  { code: "es", label: "西班牙语" },
  { code: "it", label: "意大利语" },
  { code: "pt", label: "葡萄牙语" },
  { code: "ru", label: "俄语" },
  { code: "ar", label: "阿拉伯语" },
  { code: "vi", label: "越南语" },
  { code: "th", label: "泰语" },
];

export const AUTO_SOURCE = "auto";

export function languageLabel(code: string | null): string {
  if (!code || code === AUTO_SOURCE) return "自动检测";
  return LANGUAGES.find((l) => l.code === code)?.label ?? code;
}

// The languages to offer, with `code` added when it is not one of them (a file's language
// set elsewhere stays shown as it is).
export function languagesWith(code: string | null): Language[] {
  if (!code || LANGUAGES.some((l) => l.code === code)) return LANGUAGES;
  return [...LANGUAGES, { code, label: code }];
}
