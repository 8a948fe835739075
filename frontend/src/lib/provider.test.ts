import { describe, expect, it } from "vitest";
import { providerFromEndpoint } from "./provider";

describe("provider of the remote service", () => {
  it.each([
    ["/v1/batch/completions", "rwkv-lightning-contents"],
    ["/completion", "llama-cpp-chat-completions"],
    [" /v1/batch/chat ", "rwkv-mobile-batch-chat"],
    ["/custom", "rwkv-lightning-contents"],
  ])("%s", (endpoint, provider) => expect(providerFromEndpoint(endpoint)).toBe(provider));
});
