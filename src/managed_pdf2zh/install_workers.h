// install_workers.h: ending every engine worker of this engine folder before the pack is
// replaced: first the warm worker this application runs, then stale workers that earlier runs
// left behind. A stale worker is a process of our own user, other than this one, whose argument
// vector holds exactly this engine folder's worker script path; its pid is looked up again just
// before the kill, so a pid that was reused meanwhile is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

// Takes the warm worker out of its slot and ends it; then status "idle" and an empty
// prepare-cache list. Unlike the exit stop it leaves no stop flag set, so the post-install
// prewarm can start a worker from the new pack. True when a worker was stopped; never fails.
bool stop_pdf2zh_worker_before_install(commands::AppHandle& app);

// rootDir/worker/velmora_pdf2zh_worker.py: the script every worker of this folder runs.
std::filesystem::path pdf2zh_worker_script_path(const std::filesystem::path& root_dir);

// Whether a process's argument vector runs `script` (compared exactly, or after resolving
// links). The caller has already kept our own pid and other users' processes out.
bool runs_pdf2zh_worker_script(const std::vector<std::string>& argv, const std::filesystem::path& script);

// Ends the stale workers with their process groups; the number found (those already gone
// counted), or "停止旧 PDF worker 进程 <pid> 失败: <cause>". Pauses 500 ms after a kill (env's
// Wait::stale_worker_pause) so the ended processes let go of their files.
std::expected<std::uint64_t, std::string> cleanup_stale_pdf2zh_workers(const std::filesystem::path& root_dir,
                                                                       const platform::Environment& env);

}  // namespace velmora::managed_pdf2zh
