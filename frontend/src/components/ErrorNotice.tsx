// An error in place: its text wraps however long it is (paths have no spaces), the close
// button stays in reach beside it, and next steps sit under it as buttons.
import type { ReactNode } from "react";

export function ErrorNotice({ text, onClose, children }: { text: string; onClose?: () => void; children?: ReactNode }) {
  return (
    <div className="inline-error" role="alert">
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
