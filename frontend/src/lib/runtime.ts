// Reading the managed runtime's status for the page: which profile to offer, whether one
// runs and where, what an installation still has to fetch, and what the person should do
// next in every state.
import type {
  InstallProgress,
  ManagedRwkvProfileStatus,
  ManagedRwkvRuntimeState,
  ManagedRwkvRuntimeStatus,
} from "../bridge/records";
import { errorCode, errorText, type ErrorCode } from "../bridge/errors";
import { formatBytes } from "./format";

export const RUNTIME_STATE_LABEL: Record<ManagedRwkvRuntimeState, string> = {
  unsupported: "此设备不支持",
  "not-installed": "未安装",
  installed: "已安装，未运行",
  starting: "正在启动",
  ready: "运行中",
  failed: "启动失败",
  stopped: "已停止",
};

export function runtimeStateLabel(state: string): string {
  return RUNTIME_STATE_LABEL[state as ManagedRwkvRuntimeState] ?? state;
}

// The profile the page offers: the one the person chose when it can run here, otherwise
// the first candidate this machine can run. The catalogue may list a profile first that
// needs hardware this machine lacks (and marks it recommended); it is never offered then.
export function offeredProfile(
  status: ManagedRwkvRuntimeStatus,
  chosen: string | null,
): ManagedRwkvProfileStatus | null {
  const entries = status.profileStatuses ?? [];
  const own = chosen ? entries.find((e) => e.profile.id === chosen && e.state !== "unsupported") : undefined;
  return own ?? entries.find((e) => e.state !== "unsupported") ?? null;
}

// The runtime that answers now, whichever profile it belongs to.
export function runningRuntime(
  status: ManagedRwkvRuntimeStatus,
): { baseUrl: string; providerId: string; profileId: string } | null {
  for (const e of status.profileStatuses ?? []) {
    if (e.state === "ready" && e.process.baseUrl) {
      return { baseUrl: e.process.baseUrl, providerId: e.profile.providerId, profileId: e.profile.id };
    }
  }
  if (status.state === "ready" && status.process.baseUrl && status.profile) {
    return { baseUrl: status.process.baseUrl, providerId: status.profile.providerId, profileId: status.profile.id };
  }
  return null;
}

export interface PlanLine {
  kind: string;
  label: string;
  present: boolean;
  sizeText: string | null;
  message: string;
}

const ITEM_LABEL: Record<string, string> = {
  runtime: "运行时程序包",
  sidecar: "运行时程序",
  tokenizer: "分词表",
  model: "翻译模型",
  metallib: "Metal 库",
};

// The catalogue's hardware texts, as the screen says them.
const HARDWARE_LABEL: Record<string, string> = {
  "Vulkan-capable GPU or integrated GPU": "支持 Vulkan 的独立显卡或集成显卡",
  "Vulkan-capable GPU or CPU fallback": "支持 Vulkan 的显卡（没有时改用 CPU）",
  "NVIDIA GPU, SM75 or newer": "NVIDIA 显卡（SM75 或更新）",
  "Apple Silicon": "Apple 芯片",
};

export const hardwareLabel = (requirement: string) => HARDWARE_LABEL[requirement] ?? requirement;

// Whether the profile still needs an installation: anything but a complete plan, whatever
// state the registry records (a failed install leaves "stopped" behind).
export function needsInstall(entry: ManagedRwkvProfileStatus | null): boolean {
  return !!entry && entry.state !== "unsupported" && !entry.installPlan?.ready;
}

// The install plan as lines for the screen: what is there and what will be fetched, with
// the sizes the core knows (the model's size always; a component's once it is on disk).
// A size nobody knows yet is left out rather than called unknown.
export function planLines(entry: ManagedRwkvProfileStatus): PlanLine[] {
  return (entry.installPlan?.items ?? []).map((item) => {
    const size =
      item.state === "present" ? item.sizeBytes : item.kind === "model" ? entry.profile.modelSizeBytes : null;
    return {
      kind: item.kind,
      label: ITEM_LABEL[item.kind] ?? item.kind,
      present: item.state === "present",
      sizeText: size ? formatBytes(size) : null,
      message: item.message,
    };
  });
}

// A build whose catalogue knows no model digest can download nothing verified: its missing
// rows come only from local files.
export const downloadsHere = (entry: ManagedRwkvProfileStatus | null) => !!entry?.profile.modelSha256;

export const planLineText = (l: PlanLine, canDownload = true) =>
  [l.present ? "已就绪" : canDownload ? "需要下载" : "缺少 · 这里无法下载，请选择本地文件", l.sizeText]
    .filter(Boolean)
    .join(" · ");

// What to tell the person about a profile's state, and what they can do about it.
export type RuntimeStep = "install" | "start" | "remote" | "none";

export function runtimeAdvice(entry: ManagedRwkvProfileStatus | null): { text: string; steps: RuntimeStep[] } {
  if (!entry) {
    return { text: "这台电脑上没有可以运行的本地运行时。请在设置中改用远程翻译服务。", steps: ["remote"] };
  }
  if (entry.state === "unsupported") {
    return { text: `${entry.hardware.message} 请改用其他运行时或远程翻译服务。`, steps: ["remote"] };
  }
  if (needsInstall(entry) && entry.state !== "starting" && entry.state !== "ready") {
    const missing = planLines(entry)
      .filter((l) => !l.present)
      .map((l) => l.label);
    const what = missing.length ? `（缺少：${missing.join("、")}）` : "";
    const text =
      entry.state === "not-installed"
        ? `本地运行时尚未安装${what}。安装后即可在本机翻译，也可以改用远程翻译服务。`
        : `本地运行时还没有装好${what}，暂时不能启动。可以重新安装，也可以改用远程翻译服务。`;
    return { text, steps: ["install", "remote"] };
  }
  switch (entry.state) {
    case "not-installed":
    case "installed":
    case "stopped":
      return { text: "本地运行时已安装，但没有运行。启动后即可翻译。", steps: ["start", "remote"] };
    case "failed":
      return {
        text: `本地运行时启动失败${entry.process.lastError ? `：${entry.process.lastError}` : "。"} 可以查看日志后重新启动，或修复安装，或改用远程翻译服务。`,
        steps: ["start", "remote"],
      };
    case "starting":
      return { text: "本地运行时正在启动，请稍候。", steps: [] };
    case "ready":
      // The address stands in the state line just above; said once is enough.
      return { text: "本地运行时正在运行，可以直接翻译。", steps: ["none"] };
  }
  return { text: entry.message, steps: ["remote"] };
}

// Installation progress as the screens show it.
export const ACTIVE_PHASES = ["preflight", "downloading", "verifying", "extracting", "writing-manifest"];

export const INSTALL_PHASE: Record<string, string> = {
  idle: "未开始",
  preflight: "准备中",
  downloading: "下载中",
  verifying: "校验中",
  extracting: "解压中",
  "writing-manifest": "写入安装记录",
  done: "已完成",
  failed: "失败",
  cancelled: "已取消",
};

export const isInstalling = (p: InstallProgress | null) => !!p && ACTIVE_PHASES.includes(p.phase);

export function progressPercent(p: InstallProgress | null): number {
  if (!p) return 0;
  if (p.phase === "done") return 100;
  if (!p.bytesTotal) return 0;
  return Math.min(100, (p.bytesDone / p.bytesTotal) * 100);
}

export function progressLine(p: InstallProgress): string {
  const parts = [INSTALL_PHASE[p.phase] ?? p.phase];
  if (p.bytesTotal || p.bytesDone)
    parts.push(`${formatBytes(p.bytesDone)} / ${p.bytesTotal ? formatBytes(p.bytesTotal) : "大小未知"}`);
  if (p.speedBytesPerSec && ACTIVE_PHASES.includes(p.phase)) parts.push(`${formatBytes(p.speedBytesPerSec)}/s`);
  return parts.join(" · ");
}

// A source address as the screen shows it: a local file by its path, a download by its host
// and file name, never with credentials an address might carry.
export function sourceLabel(url: string | null): string | null {
  if (!url) return null;
  if (url.startsWith("file://")) return `本地文件 ${url.replace(/^(file:\/\/)+/, "")}`;
  try {
    const u = new URL(url);
    const file = u.pathname.split("/").filter(Boolean).pop() ?? "";
    return `${u.host}${file ? ` · ${decodeURIComponent(file)}` : ""}`;
  } catch {
    return url.replace(/\/\/[^@/]*@/, "//");
  }
}

// The install options and switches a refusal may name, as the fields of the screen.
const OPTION_FIELD: Record<string, string> = {
  runtimePackPath: "运行时程序包文件",
  runtimePackSha256: "运行时程序包 SHA-256",
  runtimePackSizeBytes: "运行时程序包大小（字节）",
  modelPath: "模型文件或地址",
  modelSha256: "模型 SHA-256",
  modelSizeBytes: "模型大小（字节）",
  packUrl: "组件下载地址",
  packSha256: "组件 SHA-256",
  packSizeBytes: "组件大小（字节）",
};

// A check that failed against a value the person typed: the field that holds it.
const MISMATCH_FIELD: [RegExp, string][] = [
  [/运行包 SHA256 不匹配/, "运行时程序包 SHA-256"],
  [/运行包大小不匹配|运行包超过预期大小/, "运行时程序包大小（字节）"],
  [/模型文件字节数不符|字节数不符/, "模型大小（字节）"],
  [/SHA256 不匹配/, "模型 SHA-256"],
];

function withFieldNames(message: string): string {
  return message
    .replace(/请在安装选项 (\w+)(?: 或环境变量 \w+)? 中提供/g, (m, option: string) =>
      OPTION_FIELD[option] ? `请在“使用本地文件或自定义来源”中填写「${OPTION_FIELD[option]}」` : m,
    )
    .replace(/请检查安装选项 (\w+)(?: 或环境变量 \w+)?/g, (m, option: string) =>
      OPTION_FIELD[option] ? `请检查「${OPTION_FIELD[option]}」` : m,
    );
}

// Whether a refusal asks for a file or a value the person can give on the screen.
const ASKS_FOR_SOURCE: ErrorCode[] = ["pack-source-unknown", "model-source-unknown", "source-needed"];
export const asksForSource = (failure: unknown) => ASKS_FOR_SOURCE.includes(errorCode(failure));

// A failure's text with the next step, for the failures an installation commonly meets.
export const PACK_NOT_DOWNLOADABLE =
  "这里无法下载运行时程序包：请在“使用本地文件或自定义来源”中选择已下载到这台电脑的运行时压缩包，再点击“安装本地运行时”。";
export const MODEL_NOT_DOWNLOADABLE =
  "这里无法下载翻译模型：请在“使用本地文件或自定义来源”中选择已下载到这台电脑的模型文件（.gguf），再点击“安装本地运行时”。";

// A failure (a command's, or the text an installation's progress ended with) with its next step.
// The steps after the code's are hints added to the core's text by its words; they change
// nothing but what is said.
export function installFailureAdvice(failure: unknown): string {
  // A value nobody can know here: the only way on is a local file.
  const code = errorCode(failure);
  if (code === "pack-source-unknown") return PACK_NOT_DOWNLOADABLE;
  if (code === "model-source-unknown") return MODEL_NOT_DOWNLOADABLE;
  const raw = errorText(failure);
  const message = withFieldNames(raw);
  if (message !== raw) return message;
  const field = MISMATCH_FIELD.find(([test]) => test.test(message))?.[1];
  if (field) return `${message}\n文件与「${field}」填写的值不符：请核对这个值（或换成正确的文件）后重试。`;
  // A refusal that already says what to fill in or pick needs no second, vaguer hint.
  if (/请(?:填写|选择|在|先)/.test(message)) return message;
  if (/未知|unknown|需要提供|请提供|supply/i.test(message))
    return `${message}\n请选择本地文件，或填写下载地址与 SHA-256 后重试。`;
  if (/SHA-?256|digest|校验/i.test(message)) return `${message}\n请确认文件完整，并填写与之匹配的 SHA-256 后重试。`;
  if (/proxy|代理|resolve|connect|timed out|超时|网络/i.test(message))
    return `${message}\n请检查网络或下载代理后重试，也可以改用本地文件安装。`;
  if (/空间|space/i.test(message)) return `${message}\n请清理磁盘空间后重试。`;
  if (/已取消|cancel/i.test(message)) return `${message}\n可以随时重新开始安装。`;
  if (/已有.*在进行中/.test(message)) return `${message}\n请等待当前安装结束，或先取消它。`;
  return message;
}

// The engine that takes a run now, as the status bar says it: the local runtime with its real
// state (null: not read yet), or the remote service with its address.
export function serviceLabel(
  preference: "local" | "remote-api",
  baseUrl: string,
  local: ManagedRwkvRuntimeStatus | null,
  chosenProfile: string | null,
): string {
  if (preference === "remote-api") {
    const address = baseUrl.trim();
    return address ? `远程服务 · ${address}` : "远程服务 · 尚未填写地址";
  }
  if (!local) return "本地运行时";
  if (runningRuntime(local)) return "本地运行时 · 运行中";
  const entry = offeredProfile(local, chosenProfile);
  if (!entry) return "本地运行时 · 此设备不支持";
  if (needsInstall(entry) && entry.state !== "starting") return "本地运行时 · 未安装";
  return `本地运行时 · ${runtimeStateLabel(entry.state)}`;
}
