// A command's failure reaches the page as the shell rejects with it: {code, message, detail?},
// the code one of the core's closed list, the message the core's own text. The page decides on
// the code and shows the text; anything else that rejects (a bridge fault, a thrown Error, a
// bare text) is the generic code with its text kept. The shell's own replies for a command this
// build lacks or a window may not use are internal words: they become a sentence in Chinese
// that says what is missing and what to do. How a library's raw cause inside a core message is
// shown is the display's part (lib/messages).
import { ERROR_CODES, type ErrorCode } from "./generated/errors";

export type { ErrorCode } from "./generated/errors";

export interface CommandFailure {
  code: ErrorCode;
  message: string;
  // What the code is about where the text does not say it: a missing command's name.
  detail?: string;
}

const isErrorCode = (value: unknown): value is ErrorCode => (ERROR_CODES as readonly unknown[]).includes(value);

// The failure as the core gave it, or a generic one holding whatever text the rejection had.
export function failureOf(error: unknown): CommandFailure {
  if (error && typeof error === "object" && !(error instanceof Error)) {
    const { code, message, detail } = error as { code?: unknown; message?: unknown; detail?: unknown };
    if (isErrorCode(code) && typeof message === "string")
      return typeof detail === "string" ? { code, message, detail } : { code, message };
  }
  return { code: "generic", message: looseText(error) };
}

export const errorCode = (error: unknown): ErrorCode => failureOf(error).code;

// The text a person reads for a rejection.
export function errorText(error: unknown): string {
  return userText(failureOf(error));
}

// The core's own text, unchanged.
export function rawErrorText(error: unknown): string {
  return failureOf(error).message;
}

function looseText(error: unknown): string {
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

// What a missing command stands for, by the area its name belongs to (parts of the name).
const CAPABILITIES: { areas: string[]; missing: string }[] = [
  {
    areas: ["managed_rwkv"],
    missing: "此版本暂不提供本地翻译运行时。请在设置中改用远程翻译服务，或更新 Velmora 后再安装本地运行时。",
  },
  { areas: ["pdf2zh"], missing: "此版本暂不提供 PDF 处理组件。可以先跳过，只翻译 TXT 与 Markdown 文档。" },
  { areas: ["pdf"], missing: "此版本暂不支持 PDF 的逐页翻译与预览。TXT 与 Markdown 文档可以照常翻译。" },
  {
    areas: ["remote_api_secrets"],
    missing: "此版本无法在本机保存远程服务的令牌与密码；本次运行仍会使用你填写的值。",
  },
  { areas: ["onboarding"], missing: "此版本暂不提供初始设置。可以直接在设置中配置翻译引擎。" },
  { areas: ["updater"], missing: "此版本没有配置更新服务，无法检查更新。" },
  {
    areas: ["rwkv", "translation_run", "llama", "batch_chat"],
    missing: "此版本暂不提供所选的翻译服务。请在设置中选择其他翻译引擎。",
  },
];

// A failure as a person reads it: the shell's own replies in Chinese, every other failure in
// the core's words.
export function userText(failure: CommandFailure): string {
  switch (failure.code) {
    case "command-not-found": {
      const name = failure.detail ?? "";
      return (
        CAPABILITIES.find((c) => c.areas.some((area) => name.includes(area)))?.missing ??
        "此版本暂不提供这项功能。请更新 Velmora 后再试。"
      );
    }
    case "command-not-allowed":
      return "此窗口不允许这项操作。";
    default:
      return failure.message;
  }
}
