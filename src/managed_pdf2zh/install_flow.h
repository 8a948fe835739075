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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install_extract.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/install_pipeline.h"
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

// One engine pack installation through the install pipeline, in its one order: the sources (and
// the skip for a complete pack), the fetch, the verification, the unpack with the checks of what
// was extracted, the placing (the old pack's workers stopped, the new pack moved in) and the
// record, then the commit. Each stage hands the next what it needs through the members; the first
// that cannot go on ends the run with its text. Its guards end with the object, in the order the flow needs: the
// installed record's and the pack's rollback first, then the staging folder, then the partial
// download. A digest or size mismatch and a cancel at checkpoint A or in the fetch are published
// here; every other end is the install command's to settle. One object, one call to run().
class Pdf2zhInstall : private install_io::InstallPipeline<std::string> {
 public:
  Pdf2zhInstall(commands::AppHandle& app, Pdf2zhInstallRegistry& registry, const Pdf2zhPackProfile& profile,
                const Pdf2zhAppPaths& paths, const Pdf2zhInstallOptions& options, const CancelFlag& cancel);
  Pdf2zhInstall(const Pdf2zhInstall&) = delete;
  Pdf2zhInstall& operator=(const Pdf2zhInstall&) = delete;
  ~Pdf2zhInstall();

  std::expected<Pdf2zhInstallResult, std::string> run();

 private:
  using Status = std::expected<void, std::string>;
  struct Guards;

  // The folders, the skip for a complete pack (the run then ends complete), then the sources,
  // the expected digest and size, the cap and the limits.
  Step sources() override;
  // No earlier archive reused, room on the disk, checkpoint A; then the archive from the first
  // source that delivers, under its own name.
  Step fetch() override;
  Step verify() override;
  // The archive into a fresh staging folder, on the blocking pool; then what was extracted: the
  // profile's figures, the layout, the capabilities.
  Step unpack() override;
  // The old pack's workers stopped, the new pack moved into place.
  Step place() override;
  // Bytecode caches, checkpoint E, the installed record.
  Step record() override;

  Status prepare_fetch();
  Status check_extracted();
  // Nothing can fail any more.
  Pdf2zhInstallResult commit();

  void set_phase(Pdf2zhInstallPhase phase, std::string message);
  std::unexpected<std::string> fail_marked(std::string message);

  commands::AppHandle& app_;
  Pdf2zhInstallRegistry& registry_;
  const Pdf2zhPackProfile& profile_;
  const Pdf2zhAppPaths& paths_;
  const Pdf2zhInstallOptions& options_;
  const CancelFlag& cancel_;
  const platform::Environment& env_;

  std::vector<std::string> sources_;
  std::optional<std::string> expected_digest_;
  std::optional<std::uint64_t> declared_size_;
  std::uint64_t cap_ = 0;
  ArchiveExtractionLimits limits_{};
  bool custom_ = false;
  std::filesystem::path archive_;
  std::filesystem::path partial_;
  std::filesystem::path staging_;

  std::optional<Pdf2zhInstallResult> skipped_;
  std::string source_;
  std::string digest_text_;
  std::uint64_t archive_size_ = 0;
  ArchiveExtractionStats stats_{};
  std::filesystem::path pack_root_;
  Pdf2zhEngineCapabilities capabilities_{};
  std::unique_ptr<Guards> guards_;
};

}  // namespace velmora::managed_pdf2zh
