// Which model server a run goes to. The remote service's kind is told by its endpoint: the
// llama.cpp completion path and the batch-chat path name their servers, any other path is
// the RWKV batch translation service.

export type SpeedMode = "fast" | "balanced" | "coherent";

export type ProviderId = "rwkv-lightning-contents" | "llama-cpp-chat-completions" | "rwkv-mobile-batch-chat";

export const LLAMA_CPP_ENDPOINT = "/completion";
export const BATCH_CHAT_ENDPOINT = "/v1/batch/chat";

export const PROVIDERS: { id: ProviderId; label: string }[] = [
  { id: "rwkv-lightning-contents", label: "RWKV 批量翻译服务" },
  { id: "llama-cpp-chat-completions", label: "llama.cpp 服务器" },
  { id: "rwkv-mobile-batch-chat", label: "RWKV 批量对话服务（batch-chat）" },
];

export function providerFromEndpoint(endpoint: string): ProviderId {
  const path = endpoint.trim();
  if (path === LLAMA_CPP_ENDPOINT) return "llama-cpp-chat-completions";
  if (path === BATCH_CHAT_ENDPOINT) return "rwkv-mobile-batch-chat";
  return "rwkv-lightning-contents";
}

export function knownProvider(id: string | null | undefined): ProviderId {
  return id === "llama-cpp-chat-completions" || id === "rwkv-mobile-batch-chat" ? id : "rwkv-lightning-contents";
}

export function batchSizeFor(mode: SpeedMode): number {
  switch (mode) {
    case "fast":
      return 16;
    case "balanced":
      return 8;
    case "coherent":
      return 2;
  }
}
