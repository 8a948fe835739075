// The PDF engine pack's state in words, for its setup panel and the PDF view.
import type { Pdf2zhStatus } from "../bridge/records";

// The core's text for a missing pack also says a PDF translation would prepare it by itself;
// nothing does, so that promise is not repeated on screen.
export function packStatusText(status: Pdf2zhStatus): string {
  if (status.state === "installed" || !status.message.includes("自动准备")) return status.message;
  return "尚未安装 PDF 版面处理组件。安装后即可翻译 PDF。";
}
