// sidecar: a stand-in for the managed runtime's server program (the llama.cpp server, and the
// RWKV Lightning and rwkv-mobile servers by their command lines).
//
// It reads the three command-line shapes the launcher writes, answers `--list-devices`, binds
// the given port of 127.0.0.1 and serves the llama.cpp protocol of tests/peers/llama_server
// (deterministic fake translations, never real ones). Its behaviour is set by the environment,
// which the launched runtime inherits from the program:
//   VELMORA_SIDECAR_LOADING_MS=N       the health path answers 503 for N ms after the start
//   VELMORA_SIDECAR_VULKAN_FAIL=1      with "--gpu-layers" other than "0" print the Vulkan
//                                      failure lines and exit 1; "--gpu-layers 0 --device none"
//                                      starts normally
//   VELMORA_SIDECAR_EXIT_CODE=N        print a line and exit with N before binding
//   VELMORA_SIDECAR_IGNORE_SIGTERM=1   ignore SIGTERM (only SIGKILL ends it)
//   VELMORA_SIDECAR_NO_VULKAN=1        `--list-devices` lists no Vulkan device
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "peers/llama_server/llama_server.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

int usage(std::string_view problem) {
  std::fprintf(stderr, "sidecar stand-in: %.*s\n", static_cast<int>(problem.size()), problem.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::map<std::string, std::string, std::less<>> flags;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--list-devices") {
      std::printf("Available devices:\n");
      if (!env("VELMORA_SIDECAR_NO_VULKAN")) std::printf("  Vulkan0: Stand-in GPU (8192 MiB, 8000 MiB free)\n");
      return 0;
    }
    if (!arg.starts_with("--")) return usage("unexpected argument " + std::string(arg));
    if (i + 1 >= argc) return usage("missing value of " + std::string(arg));
    flags[std::string(arg)] = argv[++i];
  }
  auto has = [&flags](std::string_view name) { return flags.contains(name); };

  std::string shape;
  std::string model;
  if (has("--model-path")) {
    shape = "rwkv-lightning";
    if (!has("--vocab-path")) return usage("--vocab-path is required");
    model = flags["--model-path"];
  } else if (has("--tokenizer")) {
    shape = "rwkv-mobile";
    for (const char* f : {"--model", "--backend", "--model-name"}) {
      if (!has(f)) return usage(std::string(f) + " is required");
    }
    model = flags["--model"];
  } else {
    shape = "llama.cpp";
    for (const char* f : {"--model", "--alias", "--ctx-size", "--gpu-layers", "--parallel"}) {
      if (!has(f)) return usage(std::string(f) + " is required");
    }
    model = flags["--model"];
  }
  for (const char* f : {"--host", "--port"}) {
    if (!has(f)) return usage(std::string(f) + " is required");
  }
  if (flags["--host"] != "127.0.0.1") return usage("only 127.0.0.1 is served");

  if (env("VELMORA_SIDECAR_IGNORE_SIGTERM")) ::signal(SIGTERM, SIG_IGN);
  std::printf("stand-in %s server, pid %d\n", shape.c_str(), static_cast<int>(::getpid()));
  // Shows the launcher's library folder in the runtime log.
  std::printf("LD_LIBRARY_PATH=%s\n", env("LD_LIBRARY_PATH").value_or("").c_str());
  if (auto code = env("VELMORA_SIDECAR_EXIT_CODE")) {
    std::fprintf(stderr, "stand-in exiting early with %s\n", code->c_str());
    return std::atoi(code->c_str());
  }
  if (!std::filesystem::exists(model)) {
    std::fprintf(stderr, "error loading model: %s not found\n", model.c_str());
    return 1;
  }
  if (shape == "llama.cpp" && env("VELMORA_SIDECAR_VULKAN_FAIL") && flags["--gpu-layers"] != "0") {
    std::fprintf(stderr, "ggml_vulkan: Found 1 Vulkan devices:\n");
    std::fprintf(stderr, "ggml_vulkan: 0 = Stand-in GPU | uma: 0 | fp16: 1 | warp size: 32\n");
    std::fprintf(stderr,
                 "llama_model_load: error loading model: vk::PhysicalDevice::createDevice: ErrorFeatureNotPresent\n");
    return 1;
  }
  if (shape == "llama.cpp" && flags["--gpu-layers"] == "0" && (!has("--device") || flags["--device"] != "none")) {
    return usage("--gpu-layers 0 needs --device none");
  }

  const int port = std::atoi(flags["--port"].c_str());
  if (port <= 0 || port > 65535) return usage("bad port");
  auto server = velmora::peers::LlamaServer::start(static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "couldn't bind HTTP server socket: %s\n", server.error().c_str());
    return 1;
  }
  if (auto loading = env("VELMORA_SIDECAR_LOADING_MS")) {
    (*server)->set_loading_until(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(std::atoll(loading->c_str())));
  }
  std::printf("main: server is listening on http://127.0.0.1:%d\n", port);
  while (true) ::pause();
}
