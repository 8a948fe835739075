// The PDF engine pack's state in words, for its setup panel and the PDF view.
import type { Pdf2zhStatus } from "../bridge/records";

// The core's text for a pack with no engine program also says a PDF translation would prepare
// it by itself; nothing does, so that promise is not repeated on screen. A pack that is there
// but needs an update or a repair is said in the core's words.
export function packStatusText(status: Pdf2zhStatus): string {
  const absent = status.state === "not-installed" && status.paths !== null && status.paths.bin === null;
  return absent ? "尚未安装 PDF 版面处理组件。安装后即可翻译 PDF。" : status.message;
}
