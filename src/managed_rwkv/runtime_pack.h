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
#include "platform/install_pipeline.h"

namespace velmora::managed_rwkv {

// Nothing, or the error text that ends the installation (progress marked cancelled only at the
// cancel points; other failures are marked by the install command).
[[nodiscard]] std::expected<void, std::string> install_runtime_pack(const InstallRun& run);

// One runtime pack step through the install pipeline: what the archive must be, where it comes
// from, its check, the unpack into the staging folder (where the pack is also checked and its
// record written: the record travels with the pack, so a pack that fails never lands), and the
// move into place. The first stage that cannot go on ends the step with its text; a cancel is
// published here (the install command settles every other end).
class RuntimePackInstall : private install_io::InstallPipeline<std::string> {
 public:
  explicit RuntimePackInstall(const InstallRun& run) : run_(run) {}
  RuntimePackInstall(const RuntimePackInstall&) = delete;
  RuntimePackInstall& operator=(const RuntimePackInstall&) = delete;

  std::expected<void, std::string> run();

 private:
  // The archive's name, size and digest, before anything is touched.
  Step sources() override;
  // The archive in the downloads folder: a local file, else the ranked sources, else the
  // Downloads folder; sets the source text.
  Step fetch() override;
  Step verify() override;
  // Unpacked, checked and recorded in the staging sibling.
  Step unpack() override;
  // The staging folder replaces the runtime folder; the archive goes.
  Step place() override;

  // A local archive copied into place: one the person named is shown as the source; the
  // Downloads folder's comes last and leaves the progress as the sources left it.
  enum class Import : std::uint8_t { Named, Fallback };
  Step import_local(const std::filesystem::path& local, Import kind);
  // Whether a source delivered; each failure is kept for the message.
  std::expected<bool, std::string> download_from_sources();
  std::expected<void, std::string> download_one(const std::string& url);
  std::expected<void, std::string> unpack_and_record();

  void set(const std::function<void(ManagedRwkvInstallProgress&)>& change) const;
  std::unexpected<std::string> cancel_end() const;

  const InstallRun& run_;
  std::filesystem::path archive_;
  std::filesystem::path staging_;
  std::uint64_t expected_size_ = 0;
  std::string expected_digest_;
  std::string source_;
  std::vector<std::string> failures_;
};

}  // namespace velmora::managed_rwkv
