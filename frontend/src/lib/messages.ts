// What a person reads of a message. The core's messages start with a Chinese clause and may
// carry a library's, the engine's or the system's own English after it (curl's, MuPDF's,
// Python's, errno's). That raw part is never shown inline: a known cause is said in Chinese
// with what to do next, the raw text becomes the details, and machine paths become the
// file's name.

import type { ErrorCode } from "../bridge/errors";
import type { SettingsSection } from "./hashRoute";

export interface ShownMessage {
  text: string;
  // The raw cause, for the "详细信息" disclosure; null when there is nothing more to see.
  detail: string | null;
}

// The known raw causes, most specific first, with the core's own Chinese for the same network
// failures (said by its HTTP client); `fix`: the settings section where the person fixes the
// cause, when it is theirs to fix there.
const CAUSES: { test: RegExp; said: string; fix?: SettingsSection }[] = [
  {
    test: /Could(?: not|n't) resolve proxy|找不到代理服务器/i,
    said: "找不到代理服务器。请在设置中检查下载代理的地址。",
  },
  {
    test: /Could(?: not|n't) resolve host|Name or service not known|Temporary failure in name resolution|找不到服务的主机名/i,
    said: "找不到这个地址。请检查地址是否拼写正确，以及网络是否可用。",
    fix: "engine",
  },
  {
    test: /invalid URL|URL using bad\/illegal format|Bad path|Port number was not|Unsupported protocol|URL rejected|No host part|Malformed input to a URL|地址格式不正确|只支持 http:\/\/ 和 https:\/\/ 开头的地址/i,
    said: "地址的格式不对。请按“http://主机:端口”的形式填写，例如 http://127.0.0.1:8000。",
    fix: "engine",
  },
  {
    test: /Failed to connect|Couldn't connect to server|Connection refused|无法连接到服务/i,
    said: "这个地址上没有服务应答。请确认服务已经启动，地址与端口填写正确。",
    fix: "engine",
  },
  {
    test: /Operation timed out|Timeout was reached|Connection timed out|连接超时（\d+ (?:秒|毫秒)内|连接服务超时|连接停滞（/i,
    said: "服务在限定时间内没有应答。请稍后重试，或在设置中把等待时间调长。",
    fix: "engine",
  },
  {
    test: /Empty reply from server|transfer closed with|end of response with|Transferred a partial file|Recv failure|Connection reset by peer|Send failure|connection closed|连接在传输途中断开|就关闭了连接/i,
    said: "连接在回复途中断开了，服务可能已经停止。请确认服务仍在运行后重试。",
  },
  {
    test: /SSL|certificate|TLS|安全连接（HTTPS）建立失败/,
    said: "安全连接（HTTPS）没有建立：服务器的证书或加密设置有问题。请检查地址，或联系服务的提供者。",
  },
  {
    test: /No space left on device|Input\/output error|Disk quota exceeded|ENOSPC|EIO\b|磁盘空间不足|磁盘读写出错|磁盘配额已用完/i,
    said: "磁盘已满或无法写入。请清理磁盘空间后重试。",
  },
  // The system's own words for what went wrong with a file, and the core's Chinese for them
  // at a message's end.
  {
    test: /Permission denied|Operation not permitted|EACCES|EPERM\b|(?:：|: )没有权限。?$/,
    said: "没有权限读写这个位置。请换一个自己的文件夹（例如“文档”），或检查这个文件的权限后重试。",
  },
  {
    test: /Read-only file system|EROFS|(?:：|: )磁盘是只读的。?$/,
    said: "磁盘是只读的，无法写入。请换一个可以写入的位置后重试。",
  },
  {
    test: /No such file or directory|ENOENT|(?:：|: )文件或文件夹不存在。?$/,
    said: "文件或文件夹不存在，可能已被移动、改名或删除。请确认它的位置后重试。",
  },
  {
    test: /File exists|EEXIST/,
    said: "这个位置已经有同名的文件。请换一个名字，或先移走原来的文件后重试。",
  },
  {
    test: /Is a directory|EISDIR|(?:：|: )这是一个文件夹，不是文件。?$/,
    said: "这里是一个文件夹，不是文件。请选择一个文件后重试。",
  },
  {
    test: /Not a directory|ENOTDIR|(?:：|: )路径中有一项不是文件夹。?$/,
    said: "路径中有一项是文件，不是文件夹。请检查所选的位置后重试。",
  },
  {
    test: /trailer|xref|page tree|stack overflow|FPDF_ERR_FORMAT|damaged|corrupt|malformed|syntax error|cannot (?:find|open|load|read) (?:object|document|page)|no objects found|not a PDF|RuntimeError|FzErrorFormat|PDFium 未报告错误|没有给出原因|文件已损坏|文件可能已损坏/i,
    said: "文件已损坏，或不是有效的 PDF。请用其他阅读器确认它能打开，或重新导出这个 PDF 后再导入。",
  },
];

// Advice for an error code a service answered with. Only the RWKV batch service has a path
// (and a token) to set; the chat servers' paths are fixed.
function statusAdvice(code: number, message: string): string {
  const batchService = message.includes("RWKV API");
  if (code === 401 || code === 403) return batchService ? "请检查访问令牌与请求密码。" : "请检查服务地址与服务类型。";
  if (code === 404 || code === 405)
    return batchService ? "请检查服务地址与接口路径。" : "请检查服务地址，以及服务类型是否选对。";
  if (code === 413) return "一次发送的内容太多，请把速度模式改为“连贯（小批量）”后重试。";
  if (code === 429) return "服务正忙，请稍后重试。";
  if (code >= 500) return "服务内部出了问题，请稍后重试；问题持续时请查看服务的日志。";
  return "请检查服务的设置后重试。";
}

const CODE = /\s*\((?:FPDF_ERR_\w+|PDFium 错误码 \d+)\)/g;
const HTTP_STATUS = /返回 HTTP (\d{3})/;
// A clause separator after a Chinese head: "：" or ": ".
const SEPARATOR = /：|: /;
const CJK = /[\u3400-\u9fff]/;
// An English word of four letters or more that is not a name the screen uses as it is.
const NAMES = new Set(["HTTP", "HTTPS", "API", "RWKV", "PDF", "JSON", "Markdown", "Velmora", "llama", "chat", "batch"]);
const ENGLISH_WORD = /[A-Za-z]{4,}/g;

// Absolute paths become their last name. A URL's path is left alone: a path only starts after
// a blank, a quote, a bracket or Chinese punctuation, never after a letter, ":" or "/".
const PATH = /(?<![\w:/.~-])(?:~\/|\/)(?:[^\s/:'"()（）：，。]+\/)+([^\s/:'"()（）：，。]+)/g;

export function shortenPaths(text: string): string {
  return text.replace(PATH, "$1");
}

// File names and addresses are the person's own words, not raw English.
const OWN_WORDS = /[a-z][a-z0-9+.-]*:\/\/\S+|[^\s/（）：，。“”]+\.[A-Za-z0-9]{1,8}(?![\w])/g;

// Raw text is a library's own sentence: no Chinese in it, and English words that are not names
// (a Chinese sentence naming Vulkan or NVIDIA is ours).
function isRawEnglish(text: string): boolean {
  if (CJK.test(text)) return false;
  return (text.replace(OWN_WORDS, "").match(ENGLISH_WORD) ?? []).some((w) => !NAMES.has(w));
}

function withAdvice(head: string, said: string): string {
  return head ? `${head}：${said}` : said;
}

export function humanize(raw: string): ShownMessage {
  const message = shortenPaths(raw.trim());
  const split = SEPARATOR.exec(message);
  const head = split && CJK.test(message.slice(0, split.index)) ? message.slice(0, split.index).trim() : "";
  const rest = split && head ? message.slice(split.index + split[0].length) : message;

  const status = HTTP_STATUS.exec(message);
  if (status) {
    const code = Number(status[1]);
    return { text: `服务返回了错误代码 ${code}。${statusAdvice(code, message)}`, detail: null };
  }
  const cause = CAUSES.find((c) => c.test.test(message));
  if (cause) return { text: withAdvice(head, cause.said), detail: message };
  // A library's error code in brackets after a Chinese cause goes to the details.
  const codes = message.match(CODE);
  const plain = codes ? message.replace(CODE, "") : message;
  if (!isRawEnglish(head ? rest.replace(CODE, "") : plain)) {
    return { text: plain, detail: codes ? codes.map((c) => c.trim()).join(" ") : null };
  }
  // An unknown raw cause: the Chinese part and a next step; the cause stays in the details.
  return {
    text: `${head || "操作没有完成"}。请重试；问题持续时，请把“详细信息”中的内容告诉我们。`,
    detail: message,
  };
}

// A failure the window finds itself, carrying the settings section that fixes it.
export class SettingsNeeded extends Error {
  constructor(
    message: string,
    readonly section: SettingsSection,
  ) {
    super(message);
  }
}

export const sectionOf = (error: unknown): SettingsSection | null =>
  error instanceof SettingsNeeded ? error.section : null;

// The section that fixes a failure the core answered with this code.
export const sectionOfCode = (code: ErrorCode | null | undefined): SettingsSection | null =>
  code === "service-refused" ? "engine" : null;

// The core's PDF run answers a pack that is missing or needs an update with no code of its own.
const PDF_PACK_TEXT = /尚未安装 PDF 版面处理组件|请更新 PDF 组件/;
const SETTINGS_STATUS = new Set([401, 403, 404, 405, 413]);

// Which settings section fixes a failure, or null when no setting does: the section the
// failure carries (`fix`), else what the core's message says.
export function settingsFix(raw: string, fix: SettingsSection | null = null): SettingsSection | null {
  if (fix) return fix;
  const message = raw.trim();
  if (PDF_PACK_TEXT.test(message)) return "pdf";
  const status = HTTP_STATUS.exec(message);
  if (status) return SETTINGS_STATUS.has(Number(status[1])) ? "engine" : null;
  return CAUSES.find((c) => c.test.test(message))?.fix ?? null;
}
