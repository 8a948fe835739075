// install_record.h: the installed record of an engine pack, manifest.json in the pack folder:
// which profile and archive the pack came from, what the extraction counted and which engine
// capabilities it declared. It is written through a swap that the install flow finishes on
// success; a guard dropped unfinished puts the previous record back. Readers take no lock: each
// rename replaces a whole file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_pdf2zh/capabilities.h"
#include "managed_pdf2zh/install_extract.h"
#include "managed_pdf2zh/pack_paths.h"
#include "platform/environment.h"
#include "platform/install_io.h"
#include "platform/json/record.h"

namespace velmora::managed_pdf2zh {

// The keys the checks read, with their defaults; every other key is skipped whatever its value.
struct Pdf2zhPackManifest {
  std::uint32_t schema_version = 0;
  std::string profile_id;
  std::string pack_filename;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint64_t> unpacked_size_bytes;
  std::optional<std::uint64_t> file_count;
  bool custom_pack = false;
  std::optional<std::uint32_t> engine_capability_schema_version;
  std::optional<std::uint32_t> engine_contract_version;
  std::optional<std::uint32_t> engine_revision;
  std::vector<std::string> capabilities;
  // What the pack folder held when the record was written (pack_file_tally); older records
  // have neither.
  std::optional<std::uint64_t> installed_file_count;
  std::optional<std::uint64_t> installed_size_bytes;
};

// The whole record as the installer writes it.
struct Pdf2zhPackManifestRecord {
  std::uint32_t schema_version = 2;
  std::string profile_id;
  std::string pack_filename;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size_bytes;
  std::uint64_t unpacked_size_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t symlink_count = 0;
  std::uint64_t max_single_file_bytes = 0;
  std::string source_url;
  std::string installed_at;
  bool custom_pack = false;
  std::uint32_t engine_capability_schema_version = 0;
  std::uint32_t engine_contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;
  std::uint64_t installed_file_count = 0;
  std::uint64_t installed_size_bytes = 0;
};

// Until finished, dropping it deletes the new record and renames the kept previous one back.
class ManifestSwapGuard {
 public:
  ManifestSwapGuard(std::filesystem::path record, std::optional<std::filesystem::path> previous)
      : record_(std::move(record)), previous_(std::move(previous)) {}
  ManifestSwapGuard(ManifestSwapGuard&& other) noexcept;
  ManifestSwapGuard& operator=(ManifestSwapGuard&&) = delete;
  ManifestSwapGuard(const ManifestSwapGuard&) = delete;
  ~ManifestSwapGuard();

  const std::optional<std::filesystem::path>& previous() const { return previous_; }

 private:
  friend void finish_pdf2zh_record_swap(ManifestSwapGuard& guard);
  std::filesystem::path record_;
  std::optional<std::filesystem::path> previous_;
  bool committed_ = false;
  bool active_ = true;
};

// The record's text in its written form (pretty, keys in order, no final line break).
std::string serialize_pdf2zh_install_record(const Pdf2zhPackManifestRecord& record);

// Where an installed pack came from: its address, its declared size and digest, and whether
// the user chose the file.
struct PackOrigin {
  std::string_view source_url{};
  std::optional<std::uint64_t> size_bytes{};
  std::optional<std::string> sha256{};
  bool custom_pack = false;
};

// Writes manifest.json through the environment's file replacement, keeping an existing record
// also as ".installed.json.previous-<pid>-<ns>" (a second name, taken before the new record
// replaces it in one rename) for rollback. The origin's address goes in with its credentials
// redacted; installedAt is `env`'s clock. On failure the record path holds what it held before.
std::expected<ManifestSwapGuard, std::string> write_pdf2zh_install_record(const Pdf2zhAppPaths& paths,
                                                                          const Pdf2zhPackProfile& profile,
                                                                          PackOrigin origin,
                                                                          const Pdf2zhEngineCapabilities& capabilities,
                                                                          const ArchiveExtractionStats& stats,
                                                                          const platform::Environment& env);

// What the pack folder holds, as the record counts it: every file but the record's own (and
// its temporaries) and Python's bytecode caches, which the install removes and an engine run
// may add.
std::expected<install_io::FolderTally, std::string> pack_file_tally(const std::filesystem::path& pack_dir);

// Nothing, or why the pack's files are not those its record counted ("组件文件与安装记录不符…"):
// pack_file_tally finding fewer files or fewer bytes than the record. A record from before these
// counts has the pack's own programs, model and fonts checked for being empty instead.
std::expected<void, std::string> check_pdf2zh_pack_files(const Pdf2zhAppPaths& paths, const Pdf2zhPackProfile& profile);

// Commits: the kept previous record is deleted (a failure is only logged).
void finish_pdf2zh_record_swap(ManifestSwapGuard& guard);

// The record file read strictly, or "组件缺少安装记录" / "组件安装记录无法解析".
std::expected<Pdf2zhPackManifest, std::string> read_pdf2zh_install_record(const std::filesystem::path& path);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhPackManifest> {
  using T = velmora::managed_pdf2zh::Pdf2zhPackManifest;
  static constexpr std::string_view name = "Pdf2zhPackManifest";
  static constexpr auto fields = std::make_tuple(
      defaulted("schemaVersion", &T::schema_version), defaulted("profileId", &T::profile_id),
      defaulted("packFilename", &T::pack_filename), optional_defaulted("sha256", &T::sha256),
      optional_defaulted("sizeBytes", &T::size_bytes), optional_defaulted("unpackedSizeBytes", &T::unpacked_size_bytes),
      optional_defaulted("fileCount", &T::file_count), defaulted("customPack", &T::custom_pack),
      optional_defaulted("engineCapabilitySchemaVersion", &T::engine_capability_schema_version),
      optional_defaulted("engineContractVersion", &T::engine_contract_version),
      optional_defaulted("engineRevision", &T::engine_revision), defaulted("capabilities", &T::capabilities),
      optional_defaulted("installedFileCount", &T::installed_file_count),
      optional_defaulted("installedSizeBytes", &T::installed_size_bytes));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhPackManifestRecord> {
  using T = velmora::managed_pdf2zh::Pdf2zhPackManifestRecord;
  static constexpr std::string_view name = "Pdf2zhPackManifest";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("profileId", &T::profile_id),
      required("packFilename", &T::pack_filename), optional("sha256", &T::sha256),
      optional("sizeBytes", &T::size_bytes), required("unpackedSizeBytes", &T::unpacked_size_bytes),
      required("fileCount", &T::file_count), required("symlinkCount", &T::symlink_count),
      required("maxSingleFileBytes", &T::max_single_file_bytes), required("sourceUrl", &T::source_url),
      required("installedAt", &T::installed_at), required("customPack", &T::custom_pack),
      required("engineCapabilitySchemaVersion", &T::engine_capability_schema_version),
      required("engineContractVersion", &T::engine_contract_version), required("engineRevision", &T::engine_revision),
      required("capabilities", &T::capabilities), required("installedFileCount", &T::installed_file_count),
      required("installedSizeBytes", &T::installed_size_bytes));
};
