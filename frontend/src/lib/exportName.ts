// The file name proposed by the export picker and the picker's format word.
export type ExportKind = "translation" | "bilingual";

export function exportFormat(sourceFormat: string): "markdown" | "pdf" | "txt" {
  return sourceFormat === "markdown" || sourceFormat === "pdf" ? sourceFormat : "txt";
}

const EXTENSION = { markdown: "md", pdf: "pdf", txt: "txt" } as const;

export function exportFileName(
  relativePath: string,
  sourceFormat: string,
  targetLang: string,
  kind: ExportKind,
): string {
  const last = relativePath.split(/[\\/]/).pop() ?? relativePath;
  const stem = last.replace(/\.(txt|md|markdown|pdf)$/i, "");
  const format = exportFormat(sourceFormat);
  return `${stem}.${targetLang}${kind === "bilingual" ? ".bilingual" : ""}.${EXTENSION[format]}`;
}
