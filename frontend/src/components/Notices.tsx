import { useEffect } from "react";
import { dismissNotice, useNotices } from "../stores/notices";
import { MessageText } from "./ErrorNotice";

export function Notices() {
  const notices = useNotices();
  // Information fades on its own; errors stay until dismissed.
  useEffect(() => {
    const timers = notices
      .filter((n) => n.kind === "info")
      .map((n) => window.setTimeout(() => dismissNotice(n.id), 6000));
    return () => timers.forEach((t) => window.clearTimeout(t));
  }, [notices]);
  if (notices.length === 0) return null;
  return (
    <div className="notices" role="status" aria-live="polite">
      {notices.map((n) => (
        <div key={n.id} className={`notice notice-${n.kind}`} role={n.kind === "error" ? "alert" : undefined}>
          <div className="notice-body">
            <MessageText text={n.text} className="notice-text" />
          </div>
          <button className="icon-button" aria-label="关闭提示" onClick={() => dismissNotice(n.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
