// install_flow.h: the engine pack installation itself, every step in its one order: folders,
// the skip for a complete pack, sources and expectations, disk preflight, fetch, verification,
// extraction into a staging folder, the checks of what was extracted, the worker stop,
// activation with rollback, bytecode clean-up, the installed record, commit. Runs on the install
// command's task and records every phase in the registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/sha256.h"

namespace velmora::commands {
class AppHandle;
}

namespace velmora::managed_pdf2zh {

// The pack comes from `packUrl` or VELMORA_PDF2ZH_PACK_URL rather than the profile.
bool is_custom_pdf2zh_pack(const Pdf2zhInstallOptions& options, const platform::Environment& env);
// packUrl, else VELMORA_PDF2ZH_PACK_URL (one trimmed source), else the profile's sources; a
// custom download address must come with an expected SHA-256 (a local "file://" archive need
// not), every address must be http or https, and a local archive an absolute path
// (local_pdf2zh_pack_path).
std::expected<std::vector<std::string>, std::string> resolve_pdf2zh_pack_urls(const Pdf2zhPackProfile& profile,
                                                                              const Pdf2zhInstallOptions& options,
                                                                              const platform::Environment& env);
std::optional<std::string> resolve_pdf2zh_pack_sha256(const Pdf2zhPackProfile& profile,
                                                      const Pdf2zhInstallOptions& options,
                                                      const platform::Environment& env);
std::optional<std::uint64_t> resolve_pdf2zh_pack_size(const Pdf2zhPackProfile& profile,
                                                      const Pdf2zhInstallOptions& options,
                                                      const platform::Environment& env);

// The download may take 20 s to connect and go 60 s without a byte (env's Wait::download_connect
// and Wait::download_stall).
std::expected<Pdf2zhInstallResult, std::string> run_pdf2zh_install(
    commands::AppHandle& app, Pdf2zhInstallRegistry& registry, const Pdf2zhPackProfile& profile,
    const Pdf2zhAppPaths& paths, const Pdf2zhInstallOptions& options, const CancelFlag& cancel);

}  // namespace velmora::managed_pdf2zh
