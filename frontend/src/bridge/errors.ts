// Command failures reach the page as the core's own text; anything else that rejects
// (a bridge fault, a thrown Error) is turned into readable text without losing it. The
// shell's own replies for a command this build lacks or a window may not use are internal
// words: they become a sentence in Chinese that says what is missing and what to do. How a
// library's raw cause inside a core message is shown is the display's part (lib/messages).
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

export function userText(text: string): string {
  const missing = missingCommand(text);
  if (missing) {
    return CAPABILITIES.find((c) => c.test.test(missing))?.missing ?? "此版本暂不提供这项功能。请更新 Velmora 后再试。";
  }
  if (NOT_ALLOWED.test(text.trim())) return "此窗口不允许这项操作。";
  return text;
}
