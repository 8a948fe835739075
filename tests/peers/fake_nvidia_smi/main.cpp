// fake_nvidia_smi: a stand-in for NVIDIA's `nvidia-smi`, put on PATH under that name by tests.
// It accepts only the GPU query the hardware check sends and answers from the environment:
//   VELMORA_FAKE_NVIDIA_SMI_OUTPUT    printed as standard output, as is
//   VELMORA_FAKE_NVIDIA_SMI_EXIT      the exit code (default 0)
//   VELMORA_FAKE_NVIDIA_SMI_SLEEP_MS  a wait before answering, for time limits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--query-gpu=name,compute_cap") != 0 ||
      std::strcmp(argv[2], "--format=csv,noheader,nounits") != 0) {
    std::fprintf(stderr, "fake nvidia-smi: unexpected arguments\n");
    return 2;
  }
  if (const char* ms = std::getenv("VELMORA_FAKE_NVIDIA_SMI_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  if (const char* out = std::getenv("VELMORA_FAKE_NVIDIA_SMI_OUTPUT")) std::fputs(out, stdout);
  const char* code = std::getenv("VELMORA_FAKE_NVIDIA_SMI_EXIT");
  return code ? std::atoi(code) : 0;
}
