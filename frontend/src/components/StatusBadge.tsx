import { STATUS_LABEL, type RowStatus } from "../lib/segments";

export function StatusBadge({ status, title }: { status: RowStatus; title?: string }) {
  return (
    <span className={`badge badge-${status}`} title={title}>
      {STATUS_LABEL[status]}
    </span>
  );
}

const JOB_STATUS: Record<string, string> = {
  ready: "就绪",
  translating: "翻译中",
  failed: "有失败",
  completed: "已完成",
  untranslated: "未翻译",
  translated: "已翻译",
};

export function jobStatusLabel(status: string): string {
  return JOB_STATUS[status] ?? status;
}
