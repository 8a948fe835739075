// Read-only views of one source file or one translation file, opened by route.
import { useEffect, useState } from "react";
import * as api from "../../bridge/commands";
import { errorText } from "../../bridge";
import type { TranslationFileBundle, VelmoraJobBundle } from "../../bridge/records";
import { fileBlocks } from "../../lib/segments";

// The shown paragraphs: a translation's texts in its source's order (a segment not yet
// translated in its source text), or a source file's blocks.
function previewTexts(
  bundle: VelmoraJobBundle | null,
  translation: TranslationFileBundle | null,
  sourceFileId: string | undefined,
): string[] {
  if (bundle && translation) {
    const text = new Map(translation.segments.map((s) => [s.sourceSegmentId, s.translatedText]));
    return bundle.segments
      .filter((s) => (s.fileId ?? "file-1") === translation.translationFile.sourceFileId)
      .sort((a, b) => a.order - b.order)
      .map((s) => text.get(s.id) ?? s.sourceText);
  }
  if (bundle && sourceFileId) return fileBlocks(bundle.document, sourceFileId).map((b) => b.sourceText);
  return [];
}

export function PreviewView(props: {
  jobId: string;
  sourceFileId?: string;
  translationFileId?: string;
  onBack: () => void;
}) {
  const [bundle, setBundle] = useState<VelmoraJobBundle | null>(null);
  const [translation, setTranslation] = useState<TranslationFileBundle | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let stale = false;
    (async () => {
      try {
        const b = await api.loadJob(props.jobId);
        const t = props.translationFileId ? await api.loadTranslationFile(props.jobId, props.translationFileId) : null;
        if (stale) return;
        setBundle(b);
        setTranslation(t);
        const title = t ? `${b.job.filename} · ${t.translationFile.targetLang}` : b.job.filename;
        // The shell may refuse a title change from this page; the title bar shows it anyway.
        api.windowSetTitle(`${title} — Velmora`).catch(() => {});
      } catch (e) {
        if (!stale) setError(errorText(e));
      }
    })();
    return () => {
      stale = true;
    };
  }, [props.jobId, props.sourceFileId, props.translationFileId]);

  const body = previewTexts(bundle, translation, props.sourceFileId);

  return (
    <div className="preview">
      <div className="settings-head">
        <button className="button" onClick={props.onBack}>
          ← 返回文档
        </button>
        <h1>{bundle ? bundle.job.filename : "预览"}</h1>
      </div>
      {error ? (
        <div className="inline-error" role="alert">
          {error}
        </div>
      ) : null}
      <article className="preview-body">
        {body.map((p, i) => (
          <p key={i}>{p}</p>
        ))}
      </article>
    </div>
  );
}
