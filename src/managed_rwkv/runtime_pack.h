// runtime_pack.h: the runtime pack step of an installation: the archive from a local file, the
// pack's sources or the user's Downloads folder, checked by size and SHA-256, unpacked into a
// staging sibling of the runtime folder, checked and recorded there, and only then moved into
// place, so a pack that fails never counts as installed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "managed_rwkv/model_install.h"

namespace velmora::managed_rwkv {

// Nothing, or the error text that ends the installation (progress marked cancelled only at the
// cancel points; other failures are marked by the install command).
[[nodiscard]] std::expected<void, std::string> install_runtime_pack(const InstallRun& run);

// One runtime pack step, the install pipeline's stages as its methods: what the archive must
// be, where it comes from, its check, then the unpack, the checks and the record in the staging
// folder, and the move into place. The first stage that cannot go on ends the step with its
// text; a cancel is published here (the install command settles every other end).
class RuntimePackInstall {
 public:
  explicit RuntimePackInstall(const InstallRun& run) : run_(run) {}
  RuntimePackInstall(const RuntimePackInstall&) = delete;
  RuntimePackInstall& operator=(const RuntimePackInstall&) = delete;

  std::expected<void, std::string> run();

 private:
  using Status = std::expected<void, std::string>;

  // The archive's name, size and digest, before anything is touched.
  Status resolve_expectations();
  // The archive in the downloads folder: a local file, else the ranked sources, else the
  // Downloads folder; sets the source text.
  Status fetch();
  Status import_local(const std::filesystem::path& local, bool show);
  // Whether a source delivered; each failure is kept for the message.
  std::expected<bool, std::string> download_from_sources();
  Status download_one(const std::string& url);
  Status verify();
  // Unpacked, checked and recorded in the staging sibling.
  Status unpack_and_record(const std::filesystem::path& staging);
  // The staging folder replaces the runtime folder.
  Status place(const std::filesystem::path& staging);

  void set(const std::function<void(ManagedRwkvInstallProgress&)>& change) const;
  std::unexpected<std::string> cancel_end() const;

  const InstallRun& run_;
  std::filesystem::path archive_;
  std::uint64_t expected_size_ = 0;
  std::string expected_digest_;
  std::string source_;
  std::vector<std::string> failures_;
};

}  // namespace velmora::managed_rwkv
