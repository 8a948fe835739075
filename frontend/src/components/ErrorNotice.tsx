// An error in place: its text wraps however long it is (paths have no spaces), the close
// button stays in reach beside it, and next steps sit under it as buttons. With `reveal` it
// scrolls itself into view when it appears or changes, for errors that a click far above or
// below them caused (a small window would leave them below the fold).
import { useEffect, useRef, type ReactNode } from "react";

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
        <span className="inline-error-text">{text}</span>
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
