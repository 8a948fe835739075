// Command failures reach the page as the core's own text; anything else that rejects
// (a bridge fault, a thrown Error) is turned into readable text without losing it. The
// shell's own replies for a command this build lacks or a window may not use are internal
// words: they become a sentence in Chinese that says what is missing and what to do.
export function errorText(error: unknown): string {
  return userText(rawErrorText(error));
}

export function rawErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message || String(error);
  if (error && typeof error === "object") {
    const message = (error as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

// What a missing command stands for, by the area its name belongs to.
const CAPABILITIES: { test: RegExp; missing: string }[] = [
  {
    test: /managed_rwkv/,
    missing: "此版本暂不提供本地翻译运行时。请在设置中改用远程翻译服务，或更新 Velmora 后再安装本地运行时。",
  },
  { test: /pdf2zh/, missing: "此版本暂不提供 PDF 处理组件。可以先跳过，只翻译 TXT 与 Markdown 文档。" },
  { test: /pdf/, missing: "此版本暂不支持 PDF 的逐页翻译与预览。TXT 与 Markdown 文档可以照常翻译。" },
  {
    test: /remote_api_secrets/,
    missing: "此版本无法在本机保存远程服务的令牌与密码；本次运行仍会使用你填写的值。",
  },
  { test: /onboarding/, missing: "此版本暂不提供初始设置。可以直接在设置中配置翻译引擎。" },
  { test: /updater/, missing: "此版本没有配置更新服务，无法检查更新。" },
  {
    test: /rwkv|translation_run|llama|batch_chat/,
    missing: "此版本暂不提供所选的翻译服务。请在设置中选择其他翻译引擎。",
  },
];

const NOT_FOUND = /^Command (\S+) not found$/;
const NOT_ALLOWED = /^Command (\S+) not allowed by ACL$/;

export function missingCommand(text: string): string | null {
  return NOT_FOUND.exec(text.trim())?.[1] ?? null;
}

// The network library's own English causes, said in Chinese; the original stays on a details
// line, so nothing is lost for a report.
const TRANSPORT: { test: RegExp; said: string }[] = [
  { test: /Could(?: not|n't) resolve proxy/i, said: "找不到代理服务器：请检查下载代理的地址。" },
  { test: /Could(?: not|n't) resolve host/i, said: "找不到服务器：请检查地址是否拼写正确，以及网络是否可用。" },
  {
    test: /Failed to connect|Couldn't connect to server|Connection refused/i,
    said: "无法连接到服务：这个地址上没有服务应答。请确认服务已启动，地址与端口填写正确。",
  },
  {
    test: /Operation timed out|Timeout was reached|Connection timed out/i,
    said: "连接超时：服务在限定时间内没有应答。请稍后重试，或在设置中调大超时时间。",
  },
  {
    test: /transfer closed with|end of response with|Transferred a partial file|Empty reply from server|Recv failure|Connection reset by peer|Send failure/i,
    said: "服务的回复不完整：连接在传输途中断开了。请重试；反复出现时，请检查服务是否稳定。",
  },
  { test: /SSL|certificate/i, said: "安全连接（HTTPS）失败：服务器证书或加密设置有问题。" },
];

export function transportText(text: string): string | null {
  const known = TRANSPORT.find((t) => t.test.test(text));
  return known ? `${known.said}\n详细信息：${text}` : null;
}

// A PDF the PDF library could not read or parse comes with the library's English cause
// ("unable to find trailer dictionary"): said in Chinese, the cause kept as details.
const PDF_UNREADABLE = /^(?:PDF 文件解析失败|无法读取 PDF 文件)：.*[A-Za-z]{3,}/s;

export function pdfReadText(text: string): string | null {
  return PDF_UNREADABLE.test(text.trim())
    ? `无法读取这个 PDF：文件已损坏或不完整。请用其他阅读器确认它能打开，或重新下载、重新导出这个 PDF 后再导入。\n详细信息：${text}`
    : null;
}

export function userText(text: string): string {
  const missing = missingCommand(text);
  if (missing) {
    return CAPABILITIES.find((c) => c.test.test(missing))?.missing ?? "此版本暂不提供这项功能。请更新 Velmora 后再试。";
  }
  if (NOT_ALLOWED.test(text.trim())) return "此窗口不允许这项操作。";
  return transportText(text) ?? pdfReadText(text) ?? text;
}
