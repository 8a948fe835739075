/*
 * Compares an engine's stated capabilities with a requirement held here as a JSON text. A pack
 * manifest, the values of an installed record and a worker's report in the current form are each
 * brought to the same values and passed to check_engine_capabilities, which makes the comparison
 * and words the failure. The older engine has two separate ways in: an archive without a manifest
 * is matched by hash and size, and a worker report in the old form by engine version and feature
 * flags. The requirement is parsed anew from the constant whenever it is needed.
 */
#include "managed_pdf2zh/capabilities.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::managed_pdf2zh {
namespace fs = std::filesystem;
namespace {

// The one source of the requirement: raising a number or adding a name here tightens the pack,
// record and worker checks together. The text must keep parsing, since builtin_engine_capabilities
// aborts the program when it does not.
constexpr std::string_view kBuiltinText =
    "{\n"
    "  \"schemaVersion\": 1,\n"
    "  \"engineContractVersion\": 2,\n"
    "  \"engineRevision\": 1,\n"
    "  \"capabilities\": [\n"
    "    \"authoritative-render-slots\",\n"
    "    \"durable-layout-cache\",\n"
    "    \"partial-page-accounting\",\n"
    "    \"reusable-prepared-run\"\n"
    "  ]\n"
    "}\n";

// The current form of a worker's report. It has no schema version, because that number describes
// the manifest file; check_worker_engine_capabilities fills the gap when it calls the common
// check.
struct WorkerEngineCapabilities {
  std::uint32_t contract_version = 0;
  std::uint32_t engine_revision = 0;
  std::vector<std::string> capabilities;
};

// The old form of a worker's report: one flag per feature in place of a list of names. timings_ms
// stays a raw JSON value, so its shape has to be tested separately by timings_valid.
struct TrustedLegacyWorkerEngineCapabilities {
  std::string engine_version;
  std::uint32_t contract_version = 0;
  bool supports_prepare_window = false;
  bool supports_unit_collection = false;
  bool supports_page_rendering = false;
  bool supports_single_page_artifacts = false;
  json::Value timings_ms;
};

// The head must end inside an open full-width bracket, which this function closes. With required 2
// and given 1, a head ending in "（需要 " gives "（需要 2，当前为 1）".
std::string versions_message(std::string_view head, std::uint32_t required, std::uint32_t given) {
  return std::string(head) + std::to_string(required) + "，当前为 " + std::to_string(given) + "）";
}

std::string missing_file_message() { return "组件缺少 " + std::string(kCapabilitiesFileName) + "，它可能是旧版组件"; }

// The legacy form knows exactly its seven keys: any other key means it is not this form.
constexpr std::string_view kLegacyKeys[] = {"engineVersion",
                                            "contractVersion",
                                            "supportsPrepareWindow",
                                            "supportsUnitCollection",
                                            "supportsPageRendering",
                                            "supportsSinglePageArtifacts",
                                            "timingsMs"};

// Accepts an object whose values all read as unsigned 64-bit integers, under whatever key names.
// An empty object passes here; check_worker_engine_capabilities refuses it later with a message of
// its own.
bool timings_valid(const json::Value& v) {
  if (!v.is_object()) return false;
  std::uint64_t scratch = 0;
  for (const auto& [k, e] : v.as_object()) {
    if (!json::Codec<std::uint64_t>::from_value(e, scratch)) return false;
  }
  return true;
}

// Only declared at this point: the body calls json::from_value on the legacy type, and the
// RecordTraits specialization that call needs must be declared first, outside this namespace.
std::expected<TrustedLegacyWorkerEngineCapabilities, std::string> read_legacy(const json::Value& report);

}  // namespace
}  // namespace velmora::managed_pdf2zh

// The two numbers must be present, while the name list is defaulted. A report without the list
// therefore still counts as the current form and is refused for the names it lacks, not as an
// unreported capability set.
template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::WorkerEngineCapabilities> {
  using T = velmora::managed_pdf2zh::WorkerEngineCapabilities;
  static constexpr std::string_view name = "WorkerEngineCapabilities";
  static constexpr auto fields =
      std::make_tuple(required("contractVersion", &T::contract_version),
                      required("engineRevision", &T::engine_revision), defaulted("capabilities", &T::capabilities));
};

template <>
struct velmora::json::RecordTraits<velmora::managed_pdf2zh::TrustedLegacyWorkerEngineCapabilities> {
  using T = velmora::managed_pdf2zh::TrustedLegacyWorkerEngineCapabilities;
  static constexpr std::string_view name = "TrustedLegacyWorkerEngineCapabilities";
  static constexpr auto fields =
      std::make_tuple(required("engineVersion", &T::engine_version), required("contractVersion", &T::contract_version),
                      required("supportsPrepareWindow", &T::supports_prepare_window),
                      required("supportsUnitCollection", &T::supports_unit_collection),
                      required("supportsPageRendering", &T::supports_page_rendering),
                      required("supportsSinglePageArtifacts", &T::supports_single_page_artifacts),
                      required("timingsMs", &T::timings_ms));
};

namespace velmora::managed_pdf2zh {
namespace {

// Looks for foreign keys before converting, so that an object with an extra key is not taken for
// the old form. A report that is not an object skips the scan and is left to from_value to refuse.
// The error texts stay internal: check_worker_engine_capabilities replaces them with one general
// message.
std::expected<TrustedLegacyWorkerEngineCapabilities, std::string> read_legacy(const json::Value& report) {
  if (report.is_object()) {
    for (const auto& [k, e] : report.as_object()) {
      bool known = false;
      for (std::string_view key : kLegacyKeys) known = known || key == k;
      if (!known) return std::unexpected("unknown field `" + k + "`");
    }
  }
  auto legacy = json::from_value<TrustedLegacyWorkerEngineCapabilities>(report);
  if (!legacy) return legacy;
  if (!timings_valid(legacy->timings_ms)) return std::unexpected(std::string("invalid timingsMs"));
  return legacy;
}

}  // namespace

std::string_view builtin_engine_capabilities_text() { return kBuiltinText; }

std::expected<Pdf2zhEngineCapabilities, std::string> parse_engine_capabilities(std::string_view text) {
  return json::read_text<Pdf2zhEngineCapabilities>(text);
}

// Returns a fresh copy on each call, so a caller may change or keep it without touching the
// requirement that others see.
Pdf2zhEngineCapabilities builtin_engine_capabilities() {
  auto parsed = parse_engine_capabilities(kBuiltinText);
  if (!parsed) std::abort();  // a constant of the program: it always parses
  return *parsed;
}

// The tests run from the broadest to the narrowest and stop at the first failure, so a manifest
// with a foreign schema is not also judged by its contract or names.
std::expected<void, std::string> check_engine_capabilities(std::uint32_t schema_version, std::uint32_t contract_version,
                                                           std::uint32_t engine_revision,
                                                           const std::vector<std::string>& capabilities,
                                                           const Pdf2zhEngineCapabilities& required) {
  if (schema_version != required.schema_version) {
    return std::unexpected(
        versions_message("组件能力清单版本不受支持（需要 ", required.schema_version, schema_version));
  }
  if (contract_version != required.engine_contract_version) {
    return std::unexpected(
        versions_message("PDF engine contract 不兼容（需要 ", required.engine_contract_version, contract_version));
  }
  // Unlike schema and contract, the revision is a lower bound. With a required revision of 1, a
  // given 3 passes and a given 0 fails.
  if (engine_revision < required.engine_revision) {
    return std::unexpected(
        versions_message("PDF engine revision 过旧（需要至少 ", required.engine_revision, engine_revision));
  }
  // Gathers every absent name before failing, in the order of the requirement, so one message
  // shows the whole gap. Names the engine offers beyond the requirement are ignored, as are
  // repeats.
  std::string missing;
  for (const std::string& name : required.capabilities) {
    if (std::find(capabilities.begin(), capabilities.end(), name) != capabilities.end()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) return std::unexpected("组件缺少必要能力: " + missing);
  return {};
}

std::expected<Pdf2zhEngineCapabilities, std::string> check_pack_engine_capabilities(const fs::path& pack_dir) {
  std::ifstream in(pack_dir / std::string(kCapabilitiesFileName), std::ios::binary);
  std::error_code ec;
  // Opening a directory for reading can succeed on Linux, so the stream's state alone does not
  // show that a file is there. Both cases give the same message as a missing manifest.
  if (!in || fs::is_directory(pack_dir / std::string(kCapabilitiesFileName), ec)) {
    return std::unexpected(missing_file_message());
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Only a failed read is caught here. An empty file leaves this stream without its bad bit and
  // goes on as an empty text, which the parser then refuses.
  if (in.bad()) return std::unexpected(missing_file_message());
  const std::string bytes = text.str();
  if (!unicode::is_valid_utf8(bytes)) return std::unexpected(std::string("组件能力清单无法解析: invalid UTF-8"));
  auto manifest = parse_engine_capabilities(bytes);
  if (!manifest) return std::unexpected("组件能力清单无法解析: " + manifest.error());
  const Pdf2zhEngineCapabilities required = builtin_engine_capabilities();
  VELMORA_TRY(check_engine_capabilities(manifest->schema_version, manifest->engine_contract_version,
                                        manifest->engine_revision, manifest->capabilities, required));
  return manifest;
}

std::expected<Pdf2zhEngineCapabilities, std::string> check_extracted_pack_capabilities(const fs::path& pack_dir,
                                                                                       const Pdf2zhPackProfile& profile,
                                                                                       bool custom_pack,
                                                                                       std::string_view archive_sha256,
                                                                                       std::uint64_t archive_size) {
  auto wrap = [](std::string why) { return "PDF 版面处理组件需要更新：" + why + "。请安装当前版本的 PDF 组件。"; };
  auto own = check_pack_engine_capabilities(pack_dir);
  if (own) return own;
  std::error_code ec;
  // symlink_status looks at the entry itself, so even a dangling link counts as present. A pack
  // that has a manifest entry which cannot be read or does not meet the requirement is refused
  // here and never reaches the legacy path below.
  const bool entry_exists =
      fs::symlink_status(pack_dir / std::string(kCapabilitiesFileName), ec).type() != fs::file_type::not_found && !ec;
  if (entry_exists) return std::unexpected(wrap(std::move(own).error()));
  // Both the hash and the size must be set in the profile and match the archive. An unset value
  // fails the test, so a profile without a hash cannot let a manifest-less pack through.
  const bool untouched_legacy = !custom_pack && profile.legacy_pack_trusted && profile.sha256 &&
                                *profile.sha256 == archive_sha256 && profile.size_bytes &&
                                *profile.size_bytes == archive_size;
  if (untouched_legacy) return builtin_engine_capabilities();
  return std::unexpected(wrap(std::move(own).error()));
}

std::expected<void, std::string> check_record_engine_capabilities(std::optional<std::uint32_t> schema_version,
                                                                  std::optional<std::uint32_t> contract_version,
                                                                  std::optional<std::uint32_t> engine_revision,
                                                                  const std::vector<std::string>& capabilities) {
  // An absent number becomes 0, which the requirement's schema version of 1 never equals. A record
  // without any capability fields thus fails at the first test, with the schema message.
  return check_engine_capabilities(schema_version.value_or(0), contract_version.value_or(0),
                                   engine_revision.value_or(0), capabilities, builtin_engine_capabilities());
}

std::expected<void, std::string> check_worker_engine_capabilities(const json::Value& report, bool legacy_allowed) {
  const Pdf2zhEngineCapabilities required = builtin_engine_capabilities();
  // The current form is tried first, and once the report reads as that form its verdict is final:
  // a failed check does not fall back to the old form.
  if (auto current = json::from_value<WorkerEngineCapabilities>(report)) {
    // The requirement's own schema version is passed as the given one, so that test always holds
    // and only contract, revision and names decide.
    return check_engine_capabilities(required.schema_version, current->contract_version, current->engine_revision,
                                     current->capabilities, required);
  }
  const std::string unreported = "运行中的 PDF engine 未报告兼容能力";
  if (!legacy_allowed) return std::unexpected(unreported);
  auto legacy = read_legacy(report);
  // A report in neither form gets the same message as an old-form report that is not allowed, so
  // the caller cannot tell the two apart.
  if (!legacy) return std::unexpected(unreported);
  if (legacy->engine_version != kLegacyEngineVersion) {
    return std::unexpected("PDF engine 版本不兼容（需要 " + std::string(kLegacyEngineVersion) + "，当前为 " +
                           legacy->engine_version + "）");
  }
  if (legacy->contract_version != required.engine_contract_version) {
    return std::unexpected(versions_message("PDF engine contract 不兼容（需要 ", required.engine_contract_version,
                                            legacy->contract_version));
  }
  if (!legacy->supports_prepare_window || !legacy->supports_unit_collection || !legacy->supports_page_rendering ||
      !legacy->supports_single_page_artifacts) {
    return std::unexpected(std::string("旧版 PDF engine 未报告完整的 v2 功能支持"));
  }
  // as_object can be called here because read_legacy has already refused timings that are not an
  // object.
  if (legacy->timings_ms.as_object().empty()) return std::unexpected(std::string("旧版 PDF engine 未报告预热计时"));
  return {};
}

}  // namespace velmora::managed_pdf2zh
