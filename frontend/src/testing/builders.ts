// Builders of core records for tests, with the core's defaults.
import type {
  InstallProgress,
  ManagedRwkvInstallItem,
  ManagedRwkvProfileStatus,
  ManagedRwkvRuntimeState,
  ManagedRwkvRuntimeStatus,
  Segment,
  TranslationFileBundle,
  TranslationSegment,
  VelmoraBlock,
  VelmoraJobBundle,
  VelmoraJobSummary,
} from "../bridge/records";

export function summary(id: string, p: Partial<VelmoraJobSummary> = {}): VelmoraJobSummary {
  return {
    schemaVersion: 1,
    id,
    filename: `${id}.txt`,
    format: "txt",
    sourcePath: null,
    sourceFilename: `${id}.txt`,
    sourceKind: "file",
    fileCount: 1,
    sourceFiles: [],
    status: "ready",
    createdAt: "1700000000000",
    updatedAt: "1700000000000",
    exportedAt: null,
    lastError: null,
    targetLang: "zh-CN",
    segmentCount: 0,
    completedSegments: 0,
    failedSegments: 0,
    ...p,
  };
}

// A one-file TXT job whose paragraphs become one segment each.
export function textJob(id: string, paragraphs: string[], p: Partial<VelmoraJobSummary> = {}): VelmoraJobBundle {
  const docId = `document-${id}`;
  const blocks: VelmoraBlock[] = paragraphs.map((text, i) => ({
    id: `${docId}-block-${i + 1}`,
    fileId: "file-1",
    type: "paragraph",
    sourceText: text,
    translatedText: null,
    shouldTranslate: true,
    order: i + 1,
    path: `blocks.${i + 1}`,
    style: null,
    status: "pending",
  }));
  const segments: Segment[] = blocks.map((b, i) => ({
    id: `${b.id}-segment-1`,
    blockId: b.id,
    fileId: "file-1",
    order: i + 1,
    sourceText: b.sourceText,
    translatedText: null,
    sourceLang: "en",
    targetLang: "zh-CN",
    kind: "paragraph",
    preserveWhitespace: true,
    status: "pending",
    blockOrder: i + 1,
    segmentIndexInBlock: 0,
    error: null,
    translationHistory: [],
  }));
  return {
    schemaVersion: 1,
    job: summary(id, { segmentCount: segments.length, ...p }),
    document: {
      schemaVersion: 1,
      id: docId,
      filename: `${id}.txt`,
      format: "txt",
      sourceLang: "en",
      targetLang: "zh-CN",
      files: [
        {
          id: "file-1",
          filename: `${id}.txt`,
          relativePath: `${id}.txt`,
          format: "txt",
          sourceLang: "en",
          targetLang: "zh-CN",
          translationStatus: "untranslated",
          segmentCount: segments.length,
          completedSegments: 0,
          failedSegments: 0,
          translatingSegments: 0,
          blockIds: blocks.map((b) => b.id),
        },
      ],
      blocks,
      extractionStatus: "done",
    },
    segments,
    translationFiles: [],
    translationRevisions: [],
  };
}

export function translationFor(
  bundle: VelmoraJobBundle,
  entries: Partial<TranslationSegment>[] = [],
): TranslationFileBundle {
  return {
    translationFile: {
      id: "tr-file-1-zh-cn",
      sourceFileId: "file-1",
      targetLang: "zh-CN",
      status: "untranslated",
      segmentCount: bundle.segments.length,
      completedSegments: 0,
      failedSegments: 0,
      updatedAt: "1700000000000",
      exportedAt: null,
    },
    segments: bundle.segments.map((s, i) => ({
      sourceSegmentId: s.id,
      translatedText: null,
      targetLang: "zh-CN",
      status: "pending",
      error: null,
      translationHistory: [],
      ...(entries[i] ?? {}),
    })),
  };
}

// The core's save of translation entries: with changed ids, only those entries of the call are
// taken into the stored ones; without, the call's entries replace them.
export function savedEntries(
  stored: readonly TranslationSegment[],
  args: { segments?: unknown; changedSegmentIds?: unknown },
): TranslationSegment[] {
  const given = args.segments as TranslationSegment[];
  const changed = args.changedSegmentIds as string[] | undefined;
  if (!changed) return given;
  const byId = new Map(given.filter((s) => changed.includes(s.sourceSegmentId)).map((s) => [s.sourceSegmentId, s]));
  return stored.map((s) => byId.get(s.sourceSegmentId) ?? s);
}

// --- managed runtime, as the core reports it on a Linux machine without NVIDIA ---

const LINUX_PROFILES = {
  lightning: {
    id: "linux-x64-rwkv-lightning-cuda",
    providerId: "rwkv-lightning-contents",
    runtimeLabel: "RWKV Lightning NVIDIA CUDA",
    hardwareRequirement: "NVIDIA GPU, SM75 or newer",
    backend: "cuda-openai",
    modelFilename: "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607.pth",
    modelSizeBytes: 901775740,
    batchChatPath: "/v1/batch/completions",
    kind: "lightning",
  },
  llama: {
    id: "linux-x64-llamacpp-vulkan",
    providerId: "llama-cpp-chat-completions",
    runtimeLabel: "llama.cpp Vulkan",
    hardwareRequirement: "Vulkan-capable GPU or CPU fallback",
    backend: "vulkan",
    modelFilename: "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf",
    modelSizeBytes: 501498208,
    batchChatPath: "/completion",
    kind: "llama",
  },
} as const;

export function profileStatus(
  which: keyof typeof LINUX_PROFILES,
  state: ManagedRwkvRuntimeState,
  baseUrl: string | null = null,
): ManagedRwkvProfileStatus {
  const p = LINUX_PROFILES[which];
  const installed = state !== "not-installed" && state !== "unsupported";
  const item = (kind: ManagedRwkvInstallItem["kind"], sizeBytes: number | null) => ({
    kind,
    state: installed ? ("present" as const) : ("missing" as const),
    path: installed ? `/data/${kind}` : "",
    sizeBytes: installed ? sizeBytes : null,
    message: installed ? `${kind} 已就绪。` : `${kind} 尚未安装。`,
  });
  return {
    profile: {
      id: p.id,
      providerId: p.providerId,
      platformOs: "linux",
      platformArch: "x86_64",
      runtimeLabel: p.runtimeLabel,
      hardwareRequirement: p.hardwareRequirement,
      recommended: true,
      runtimeWarning: null,
      backend: p.backend,
      modelFilename: p.modelFilename,
      modelSizeBytes: p.modelSizeBytes,
      modelSha256: "",
      supportedDirections: ["en-zh", "zh-en"],
      healthPath: "/v1/models",
      batchChatPath: p.batchChatPath,
      bindHost: "127.0.0.1",
    },
    state,
    message: "",
    paths: {
      sidecar: null,
      tokenizer: null,
      modelFile: `/data/${p.modelFilename}`,
      runtimeDir: null,
      logsDir: "/data/logs",
    },
    installPlan: { ready: installed, items: [item("runtime", 31881712), item("model", p.modelSizeBytes)], message: "" },
    hardware: {
      supported: state !== "unsupported",
      gpuName: null,
      computeCapability: null,
      message:
        state === "unsupported"
          ? "未检测到 NVIDIA 驱动。RWKV Lightning 需要 NVIDIA GPU，且计算能力不低于 SM75。"
          : p.hardwareRequirement,
    },
    process: {
      profileId: baseUrl ? p.id : null,
      pid: baseUrl ? 4242 : null,
      port: baseUrl ? 41000 : null,
      baseUrl,
      startedAt: null,
      lastError: null,
      cpuFallback: false,
    },
  };
}

export function runtimeStatus(entries: ManagedRwkvProfileStatus[]): ManagedRwkvRuntimeStatus {
  const top = entries.find((e) => e.profile.id === "linux-x64-llamacpp-vulkan") ?? entries[0];
  return {
    state: top.state,
    message: top.message,
    profile: top.profile,
    candidateProfiles: entries.map((e) => e.profile),
    profileStatuses: entries,
    paths: top.paths,
    installPlan: top.installPlan,
    hardware: top.hardware,
    process: top.process,
  };
}

export function installProgress(p: Partial<InstallProgress>): InstallProgress {
  return {
    phase: "downloading",
    bytesDone: 0,
    bytesTotal: 0,
    sourceUrl: null,
    speedBytesPerSec: 0,
    startedAt: null,
    message: "",
    lastError: null,
    ...p,
  };
}
