// capabilities.h: the engine capability contract. The program carries the capabilities it needs
// of the engine; a pack's engine-capabilities.json, the values an installed record stores and
// the report of a running engine are each checked against them. Stateless; every check returns
// nothing or a message that callers show inside their own wording.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "managed_pdf2zh/pack_paths.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace velmora::managed_pdf2zh {

inline constexpr std::string_view kCapabilitiesFileName = "engine-capabilities.json";
inline constexpr std::string_view kLegacyEngineVersion = "velmora-pdf-engine-v2.1";

struct Pdf2zhEngineCapabilities {
  std::uint32_t schema_version = 0;
  std::uint32_t engine_contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;

  bool operator==(const Pdf2zhEngineCapabilities&) const = default;
};

// The built-in requirement, as the exact text (224 bytes, pretty, final line feed) and parsed.
std::string_view builtin_engine_capabilities_text();
Pdf2zhEngineCapabilities builtin_engine_capabilities();

// Strict read of a manifest text: all four keys, no repeats, then only white space.
std::expected<Pdf2zhEngineCapabilities, std::string> parse_engine_capabilities(std::string_view text);

// Schema equal, contract equal, revision at least, every required name present (byte for
// byte); the first failure's message.
std::expected<void, std::string> check_engine_capabilities(std::uint32_t schema_version, std::uint32_t contract_version,
                                                           std::uint32_t engine_revision,
                                                           const std::vector<std::string>& capabilities,
                                                           const Pdf2zhEngineCapabilities& required);

// The pack folder's engine-capabilities.json, read and checked.
std::expected<Pdf2zhEngineCapabilities, std::string> check_pack_engine_capabilities(
    const std::filesystem::path& pack_dir);

// What the installed record will store for an extracted pack: its own manifest, or the built-in
// values for the profile's own untouched archive of a legacy-trusted profile. A failure is the
// wrapped message "PDF 版面处理组件需要更新：<why>。请安装当前版本的 PDF 组件。".
std::expected<Pdf2zhEngineCapabilities, std::string> check_extracted_pack_capabilities(
    const std::filesystem::path& pack_dir, const Pdf2zhPackProfile& profile, bool custom_pack,
    std::string_view archive_sha256, std::uint64_t archive_size);

// The record's capability fields (an absent number counts as 0) against the requirement.
std::expected<void, std::string> check_record_engine_capabilities(std::optional<std::uint32_t> schema_version,
                                                                  std::optional<std::uint32_t> contract_version,
                                                                  std::optional<std::uint32_t> engine_revision,
                                                                  const std::vector<std::string>& capabilities);

// The `capabilities` value of the worker's ready event: the current form, or (only with
// `legacy_allowed`) the legacy form of the trusted older engine.
std::expected<void, std::string> check_worker_engine_capabilities(const json::Value& report, bool legacy_allowed);

}  // namespace velmora::managed_pdf2zh

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::Pdf2zhEngineCapabilities> {
  using T = velmora::managed_pdf2zh::Pdf2zhEngineCapabilities;
  static constexpr std::string_view name = "Pdf2zhEngineCapabilities";
  static constexpr auto fields = std::make_tuple(
      required("schemaVersion", &T::schema_version), required("engineContractVersion", &T::engine_contract_version),
      required("engineRevision", &T::engine_revision), required("capabilities", &T::capabilities));
};
