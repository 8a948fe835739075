// The engine capability contract: pack manifests, record fields and worker reports.
#include <gtest/gtest.h>

#include "install_test_support.h"
#include "managed_pdf2zh/capabilities.h"
#include "platform/json/reader.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

// Checks the engine contract wherever it is read: the manifest in a pack folder, the plain fields
// of a record and the JSON report of a running worker. The tables pair each input with the start
// of its expected error, and an empty `message` means acceptance, so a reworded error has to be
// changed here too. The manifests and reports share kAll, the full list of required names, and are
// put together as raw text.
const std::string kAll =
    R"(["authoritative-render-slots","durable-layout-cache","partial-page-accounting","reusable-prepared-run"])";

// `revision` and `caps` go in as raw JSON, so a case can pass `1.0` where an integer is required;
// `extra` has to bring its own leading comma.
std::string manifest(int schema, int contract, std::string revision, std::string caps = kAll, std::string extra = "") {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"engineContractVersion\":" + std::to_string(contract) +
         ",\"engineRevision\":" + revision + ",\"capabilities\":" + caps + extra + "}";
}

TEST(EngineCapabilities, BuiltInTextAndTheDevelopmentPacksCopy) {
  // The size and the byte-for-byte comparison pin the text itself: a change of white space alone
  // fails here, though the parsed content would be equal.
  EXPECT_EQ(builtin_engine_capabilities_text().size(), 224u);
  EXPECT_EQ(builtin_engine_capabilities().capabilities.size(), 4u);
  EXPECT_EQ(read_file(fs::path(VELMORA_SOURCE_DIR) / "tools/engine-pack/engine-capabilities.json"),
            builtin_engine_capabilities_text());
}

class PackManifestTest : public TempHome {};

TEST_F(PackManifestTest, PackManifestTable) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string message;              // empty: accepted
  };
  // A higher schema or contract number is refused, while a higher revision passes: 7 satisfies the
  // minimum of 1 and 0 does not. With schema 2 and contract 3 both wrong, only the schema is
  // reported. Names are case-sensitive, so `Durable-Layout-Cache` leaves `durable-layout-cache`
  // among the missing.
  const std::vector<Case> cases = {
      {"equal to the built-in", manifest(1, 2, "1"), ""},
      {"newer revision", manifest(1, 2, "7"), ""},
      {"extra key", manifest(1, 2, "1", kAll, ",\"x\":[1]"), ""},
      {"old revision", manifest(1, 2, "0"), "PDF engine revision 过旧（需要至少 1，当前为 0）"},
      {"first failure wins", manifest(2, 3, "1"), "组件能力清单版本不受支持（需要 1，当前为 2）"},
      {"contract", manifest(1, 3, "1"), "PDF engine contract 不兼容（需要 2，当前为 3）"},
      {"missing names",
       manifest(1, 2, "1", R"(["authoritative-render-slots","partial-page-accounting","Durable-Layout-Cache"])"),
       "组件缺少必要能力: durable-layout-cache, reusable-prepared-run"},
      {"revision 1.0", manifest(1, 2, "1.0"), "组件能力清单无法解析: "},
      {"no list", R"({"schemaVersion":1,"engineContractVersion":2,"engineRevision":1})", "组件能力清单无法解析: "},
      {"no file", std::nullopt, "组件缺少 engine-capabilities.json，它可能是旧版组件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path pack = root_ / c.name;
    fs::create_directories(pack);
    if (c.text) write_file(pack / "engine-capabilities.json", *c.text);
    auto result = check_pack_engine_capabilities(pack);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // This has to stop the test before error() is read: on a std::expected that holds a value,
      // that is undefined.
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    }
  }
}

TEST_F(PackManifestTest, LegacyPackWithoutManifestOnlyFromTheTrustedProfilesOwnArchive) {
  Pdf2zhPackProfile trusted = pdf2zh_pack_profiles()[1];  // Windows: legacy trusted
  static constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  trusted.sha256 = kDigest;
  const fs::path pack = root_ / "legacy";
  fs::create_directories(pack);
  // The folder is empty, so the answer cannot come from a manifest: with the flag false and the
  // profile's own digest and size, the built-in capabilities stand in for it.
  auto own = check_extracted_pack_capabilities(pack, trusted, false, kDigest, *trusted.size_bytes);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(*own, builtin_engine_capabilities());

  const std::string refused =
      "PDF 版面处理组件需要更新：组件缺少 engine-capabilities.json，它可能是旧版组件。请安装当前版本的 PDF 组件。";
  // The flag alone is enough to refuse: digest and size still match the profile here.
  EXPECT_EQ(check_extracted_pack_capabilities(pack, trusted, true, kDigest, *trusted.size_bytes).error(), refused);
  EXPECT_EQ(check_extracted_pack_capabilities(pack, trusted, false, kDigest, 1).error(), refused);
  EXPECT_EQ(check_extracted_pack_capabilities(pack, platform_pack_profile(), false, kDigest, 1).error(), refused);
  // The exception covers an absent manifest only. One that is present but cannot be parsed is
  // refused, even though digest and size still match.
  write_file(pack / "engine-capabilities.json", "not json");
  EXPECT_TRUE(check_extracted_pack_capabilities(pack, trusted, false, kDigest, *trusted.size_bytes)
                  .error()
                  .starts_with("PDF 版面处理组件需要更新：组件能力清单无法解析: "));
}

TEST(EngineCapabilities, RecordFieldsCountAbsentNumbersAsZero) {
  EXPECT_TRUE(check_record_engine_capabilities(1, 2, 1, builtin_engine_capabilities().capabilities));
  // All three numbers are missing, yet the message names the schema alone: it counts as 0, fails
  // against the required 1 and ends the check.
  EXPECT_EQ(check_record_engine_capabilities(std::nullopt, std::nullopt, std::nullopt, {}).error(),
            "组件能力清单版本不受支持（需要 1，当前为 0）");
}

TEST(EngineCapabilities, WorkerReports) {
  // The text lacks its closing brace, so a case can append either `}` or a further key. It has
  // neither `engineRevision` nor `capabilities`.
  const std::string legacy =
      R"({"engineVersion":"velmora-pdf-engine-v2.1","contractVersion":2,"supportsPrepareWindow":true,"supportsUnitCollection":true,"supportsPageRendering":true,"supportsSinglePageArtifacts":true,"timingsMs":{"import":12})";
  // `from` must occur in the text: otherwise find() gives npos and replace() throws
  // std::out_of_range. Only the first match changes; for `12` that is the import timing.
  auto with = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string report;
    bool legacy_allowed;
    std::string message;  // empty: accepted
  };
  // `legacy_allowed` helps only a report of the exact old shape: a current report with contract 3
  // fails despite it, and one extra key or a timing of 1.5 brings an old report the general
  // refusal. A wrong version, a false flag and empty timings each have their own message.
  const std::vector<Case> cases = {
      {"current",
       R"({"contractVersion":2,"engineRevision":1,"capabilities":)" + kAll +
           R"(,"timingsMs":{},"linuxCpuSession":null})",
       false, ""},
      {"current, contract 3", R"({"contractVersion":3,"engineRevision":1,"capabilities":)" + kAll + "}", true,
       "PDF engine contract 不兼容（需要 2，当前为 3）"},
      {"current without list", R"({"contractVersion":2,"engineRevision":1})", false,
       "组件缺少必要能力: authoritative-render-slots, durable-layout-cache, partial-page-accounting, "
       "reusable-prepared-run"},
      {"array form", R"([2,1])", false, "组件缺少必要能力: "},
      {"legacy allowed", legacy + "}", true, ""},
      {"legacy not allowed", legacy + "}", false, "运行中的 PDF engine 未报告兼容能力"},
      {"legacy with an extra key", legacy + R"(,"x":1})", true, "运行中的 PDF engine 未报告兼容能力"},
      {"legacy other version", with(legacy + "}", "v2.1", "v2.0"), true,
       "PDF engine 版本不兼容（需要 velmora-pdf-engine-v2.1，当前为 velmora-pdf-engine-v2.0）"},
      {"legacy flag false", with(legacy + "}", "\"supportsPageRendering\":true", "\"supportsPageRendering\":false"),
       true, "旧版 PDF engine 未报告完整的 v2 功能支持"},
      {"legacy empty timings", with(legacy + "}", "{\"import\":12}", "{}"), true, "旧版 PDF engine 未报告预热计时"},
      {"legacy fractional timing", with(legacy + "}", "12", "1.5"), true, "运行中的 PDF engine 未报告兼容能力"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = json::parse(c.report);
    ASSERT_TRUE(report) << report.error();
    auto result = check_worker_engine_capabilities(*report, c.legacy_allowed);
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(c.message)) << result.error();
    }
  }
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
