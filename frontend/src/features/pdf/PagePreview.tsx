// One page preview: the PNG the core renders for the shown width, or the core's text when
// it could not, with a retry in the tile.
import { useEffect, useState } from "react";
import { errorText } from "../../bridge";
import { MessageText } from "../../components/ErrorNotice";
import { cachedPreview, loadPreview, type PreviewRequest } from "./previewCache";

// The page's PNG for `request` (null until it comes) or the core's text of why it could not,
// and a retry; nothing is asked while a placeholder stands in.
function usePreviewImage(request: PreviewRequest, placeholder: string | null | undefined) {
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

  return { url, error, retry: () => setAttempt((a) => a + 1) };
}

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
  const { url, error, retry } = usePreviewImage(request, placeholder);
  const { kind, pageNumber } = request;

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
          <button className="button" onClick={retry}>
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
