// One page preview: the PNG the core renders for the shown width, or the core's text when
// it could not, with a retry in the tile.
import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { MessageText } from "../../components/ErrorNotice";
import { cachedPreview, loadPreview, type PreviewRequest } from "./previewCache";

export function PagePreview({
  request,
  displayWidth,
  label,
  placeholder,
  notice,
}: {
  request: PreviewRequest;
  displayWidth: number;
  label: string;
  // Shown instead of asking the core when there is nothing to render yet.
  placeholder?: string | null;
  // A word about what the shown page is, above it.
  notice?: string | null;
}) {
  const [url, setUrl] = useState<string | null>(() => (placeholder ? null : cachedPreview(request)));
  const [error, setError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const { jobId, kind, pageNumber, targetLang, width, renderVersion } = request;

  useEffect(() => {
    if (placeholder) return;
    let stale = false;
    setError(null);
    setUrl(cachedPreview(request));
    loadPreview({ jobId, kind, pageNumber, targetLang, width, renderVersion }).then(
      (u) => !stale && setUrl(u),
      (e) => !stale && setError(errorText(e)),
    );
    return () => {
      stale = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the request's fields are the key
  }, [jobId, kind, pageNumber, targetLang, width, renderVersion, placeholder, attempt]);

  return (
    <figure className="pdf-tile" style={{ width: displayWidth }} data-testid={`pdf-tile-${kind}`}>
      <figcaption className="pdf-tile-label">{label}</figcaption>
      {notice ? (
        <div className="pdf-tile-notice" role="status">
          {notice}
        </div>
      ) : null}
      {placeholder ? (
        <div className="pdf-tile-empty">{placeholder}</div>
      ) : error ? (
        <div className="pdf-tile-error" role="alert">
          <MessageText text={error} />
          <button className="button" onClick={() => setAttempt((a) => a + 1)}>
            重新加载预览
          </button>
        </div>
      ) : url ? (
        <img className="pdf-tile-image" src={url} alt={`${label} 第 ${pageNumber} 页`} width={displayWidth} />
      ) : (
        <div className="pdf-tile-empty">正在生成预览…</div>
      )}
    </figure>
  );
}
