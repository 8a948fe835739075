// An error in place: its text wraps however long it is, the close button stays in reach
// beside it, and next steps sit under it as buttons. With `reveal` it scrolls itself into
// view when it appears or changes, for errors that a click far above or below them caused (a
// small window would leave them below the fold). The text is said as a person reads it
// (lib/messages): a raw cause sits behind a "详细信息" disclosure, never inline.
import { useEffect, useRef, type ReactNode } from "react";
import { humanize } from "../lib/messages";

// A message and, folded away under it, its raw detail.
export function MessageText({ text, className = "inline-error-text" }: { text: string; className?: string }) {
  const shown = humanize(text);
  return (
    <>
      <span className={className}>{shown.text}</span>
      {shown.detail ? (
        <details className="message-detail">
          <summary>详细信息</summary>
          <pre className="message-detail-text">{shown.detail}</pre>
        </details>
      ) : null}
    </>
  );
}

export function ErrorNotice({
  text,
  onClose,
  reveal,
  children,
}: {
  text: string;
  onClose?: () => void;
  reveal?: boolean;
  children?: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (reveal) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [reveal, text]);
  return (
    <div className="inline-error" role="alert" ref={ref}>
      <div className="inline-error-body">
        <MessageText text={text} />
        {children ? <div className="button-row">{children}</div> : null}
      </div>
      {onClose ? (
        <button className="icon-button inline-error-close" aria-label="关闭错误" onClick={onClose}>
          ×
        </button>
      ) : null}
    </div>
  );
}
