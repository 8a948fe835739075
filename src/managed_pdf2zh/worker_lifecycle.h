// worker_lifecycle.h: prewarming the engine worker, and recognising worker processes left
// behind by earlier runs. The stop itself is declared with the state (worker_state.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

// The command: false once the stop flag is set; "ready" and true for a worker already in the
// slot (not asked whether it lives); otherwise a start: true, or the start's error text.
[[nodiscard]] std::expected<bool, std::string> prewarm_pdf2zh_worker(commands::AppHandle& app);

// After an installation: ensure_pdf2zh_worker_started on the run time; a failure is only logged
// ("[pdf2zh-worker] post-install prewarm failed: " + text).
void prewarm_pdf2zh_worker_after_install(commands::AppHandle& app);

// A process row (its text: executable path, a space, command line; and its id) is a stale
// worker when it is not this process and, lower-cased, names the worker script and the engine
// folder or the pack folder.
[[nodiscard]] bool is_stale_pdf2zh_worker_process(std::string_view process_text, std::uint32_t pid,
                                                  const std::filesystem::path& engine_dir,
                                                  const std::filesystem::path& pack_dir);

}  // namespace velmora::managed_pdf2zh
