// The installed record: its check against the profile, and the write through a swap that is
// finished or rolled back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "install_test_support.h"
#include "managed_pdf2zh/install_disk.h"
#include "managed_pdf2zh/install_record.h"
#include "managed_pdf2zh/status.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

// These tests put a manifest.json in the pack folder, by hand or through
// write_pdf2zh_install_record, then look at the verdict, the error text and the files left behind.
// The fixture supplies a temporary home and one record that agrees with the Linux profile, and the
// table varies that record. The write tests hold the returned swap object: finishing it keeps the
// new record, while letting it go out of scope unfinished brings back what was there before.
// Another test makes the replacement fail, or ends a child process inside it, and compares the
// record with the previous text.
constexpr std::string_view kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class InstallRecordTest : public TempHome {
 protected:
  // The base SetUp has to run first, because paths_ is built from the local_ folder it creates.
  // The pack URL is unset since its presence alone makes the check treat a record as custom.
  void SetUp() override {
    TempHome::SetUp();
    env_.unset("VELMORA_PDF2ZH_PACK_URL");
    paths_ = pdf2zh_app_paths(local_, platform_pack_profile());
  }
  // Size and counts have to equal those of the Linux profile, or the "valid" row fails. The engine
  // fields come from builtin_engine_capabilities, so the record follows the program's own values.
  Pdf2zhPackManifestRecord linux_record() const {
    Pdf2zhPackManifestRecord r;
    r.profile_id = "linux-x64-pdf2zh";
    r.pack_filename = "velmora-pdf2zh-linux-x64.tar.gz";
    r.sha256 = std::string(kDigest);
    r.size_bytes = 475205783;
    r.unpacked_size_bytes = 1262340737;
    r.file_count = 11104;
    const Pdf2zhEngineCapabilities caps = builtin_engine_capabilities();
    r.engine_capability_schema_version = caps.schema_version;
    r.engine_contract_version = caps.engine_contract_version;
    r.engine_revision = caps.engine_revision;
    r.capabilities = caps.capabilities;
    return r;
  }
  Pdf2zhAppPaths paths_;
};

TEST_F(InstallRecordTest, ValidationTable) {
  // The Linux row has no digest here, so a non-custom record is compared on size and counts.
  auto text = [&](auto change) {
    // A fresh copy for every call, so a change made for one row cannot leak into the next.
    Pdf2zhPackManifestRecord r = linux_record();
    change(r);
    return serialize_pdf2zh_install_record(r);
  };
  // Cuts a field from its quoted key through the end of its line, so it relies on the serializer
  // writing one field per line. The opening quote matters: "sizeBytes" does not match inside
  // "unpackedSizeBytes". A key that is absent makes erase throw instead of passing unnoticed.
  auto without = [](std::string t, std::string_view key) {
    const std::size_t at = t.find("\"" + std::string(key) + "\"");
    return t.erase(at, t.find('\n', at) - at + 1);
  };
  // One row: a file of nullopt means that no record is written, and a message is compared in full,
  // not as a part.
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string message;  // empty: valid
    bool custom_env = false;
  };
  // insert(1, ...) places a key straight after the opening brace: an unknown key is accepted
  // there, a second sizeBytes is not. Two rows pin the order of the checks: with unpacked size 5
  // and no file count, the missing count is reported, not the wrong size.
  const std::vector<Case> cases = {
      {"valid", text([](auto&) {}), ""},
      {"unknown key and no sourceUrl", without(text([](auto&) {}), "sourceUrl").insert(1, "\"x\": 1,"), ""},
      {"no record", std::nullopt, "组件缺少安装记录"},
      {"repeated key", text([](auto&) {}).insert(1, "\"sizeBytes\": 1,"), "组件安装记录无法解析"},
      {"trailing text", text([](auto&) {}) + "x", "组件安装记录无法解析"},
      {"other profile", text([](auto& r) { r.profile_id = "windows-amd64-pdf2zh"; }),
       "组件平台或文件身份与当前 profile 不匹配"},
      {"size", text([](auto& r) { r.size_bytes = 1; }), "组件大小与当前 profile 不匹配"},
      {"custom upper digest", text([](auto& r) {
         // The length is right and A is a hex digit, so it is the upper case that gets this digest
         // refused.
         r.custom_pack = true;
         r.sha256 = std::string(64, 'A');
       }),
       "自定义组件安装记录缺少有效 SHA-256"},
      {"custom, any size", text([](auto& r) {
         // A custom record keeps its valid digest but is not held to the profile's numbers: size 1
         // and count 3 pass against 475205783 and 11104.
         r.custom_pack = true;
         r.size_bytes = 1;
         r.file_count = 3;
       }),
       ""},
      {"custom by the environment", text([](auto& r) {
         // The same wrong numbers without the custom flag; they pass only because this row also
         // sets the pack URL.
         r.size_bytes = 1;
         r.file_count = 3;
       }),
       "", true},
      {"schema 1 skips the counts",
       without(without(text([](auto& r) { r.schema_version = 1; }), "unpackedSizeBytes"), "fileCount"), ""},
      {"count missing before the size is compared",
       without(text([](auto& r) { r.unpacked_size_bytes = 5; }), "fileCount"), "组件安装记录缺少文件数"},
      {"unpacked size", text([](auto& r) { r.unpacked_size_bytes = 5; }), "组件解压体积与当前 profile 不匹配"},
      {"file count", text([](auto& r) { r.file_count = 5; }), "组件文件数与当前 profile 不匹配"},
      {"no capability fields",
       without(without(without(text([](auto&) {}), "engineCapabilitySchemaVersion"), "engineContractVersion"),
               "engineRevision"),
       "组件能力清单版本不受支持（需要 1，当前为 0）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous row's record, which the "no record" row would otherwise find.
    fs::remove(paths_.manifest_path, ec);
    if (c.file) write_file(paths_.manifest_path, *c.file);
    if (c.custom_env) env_.set("VELMORA_PDF2ZH_PACK_URL", "https://example.invalid/p.tar.gz");
    auto result = validate_pdf2zh_install_record(paths_, platform_pack_profile(), env_);
    // Cleared before the next row, which would otherwise be judged as custom and skip the
    // comparisons it is meant to test.
    env_.unset("VELMORA_PDF2ZH_PACK_URL");
    if (c.message.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // Stops the test here if the record was accepted, since error() may not be read from a
      // result that holds a value.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// Walks the swap through its four endings in turn: a first record dropped, a first record
// finished, a replacement dropped and a replacement finished. Each step starts from the file the
// step before left on disk.
TEST_F(InstallRecordTest, WriteRollbackAndFinish) {
  const Pdf2zhEngineCapabilities caps = builtin_engine_capabilities();
  const ArchiveExtractionStats stats{10, 2, 0, 8};
  const fs::path dir = paths_.pack_dir;
  {
    auto first = write_pdf2zh_install_record(
        paths_, platform_pack_profile(),
        {.source_url = "https://u:p@host/x", .size_bytes = 5, .sha256 = std::string(kDigest), .custom_pack = true},
        caps, stats, platform::process_environment());
    ASSERT_TRUE(first) << first.error();
    // There was no record to replace, so the swap has no previous file, and undoing it means
    // removing the new one.
    EXPECT_FALSE(first->previous());
  }  // dropped unfinished: no record at all
  EXPECT_FALSE(fs::exists(paths_.manifest_path));

  auto first = write_pdf2zh_install_record(
      paths_, platform_pack_profile(),
      {.source_url = "https://u:p@host/x", .size_bytes = 5, .sha256 = std::string(kDigest), .custom_pack = true}, caps,
      stats, platform::process_environment());
  ASSERT_TRUE(first);
  // Once finished, this record is the state that the next, unfinished write has to bring back.
  finish_pdf2zh_record_swap(*first);
  const std::string old_text = read_file(paths_.manifest_path);
  // The user and password of the source URL must not reach the disk: "u:p@host/x" is stored as
  // "***@host/x".
  EXPECT_NE(old_text.find("\"sourceUrl\": \"https://***@host/x\""), std::string::npos) << old_text;
  EXPECT_TRUE(old_text.ends_with("}"));
  {
    auto second =
        write_pdf2zh_install_record(paths_, platform_pack_profile(),
                                    {.source_url = "file:///b", .sha256 = std::string(kDigest), .custom_pack = true},
                                    caps, stats, platform::process_environment());
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->previous());
    // The new record is already in place before the swap is finished; the end of this block is
    // what undoes it.
    EXPECT_NE(read_file(paths_.manifest_path), old_text);
  }
  EXPECT_EQ(read_file(paths_.manifest_path), old_text);

  auto third = write_pdf2zh_install_record(
      paths_, platform_pack_profile(), {.source_url = "file:///c", .sha256 = std::string(kDigest), .custom_pack = true},
      caps, stats, platform::process_environment());
  ASSERT_TRUE(third);
  // The path is copied before finishing, so that the test can still ask for the file afterwards.
  const fs::path kept = *third->previous();
  finish_pdf2zh_record_swap(*third);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_NE(read_file(paths_.manifest_path).find("file:///c"), std::string::npos);
  // The manifest must be alone in the folder: neither the kept previous record nor a temporary
  // file may remain.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "manifest.json");
}

// The previous record was moved aside before the new one was renamed in, so a kill between
// the two renames left the pack with no record. Now the record is there at every moment: a
// kill at the replacement (stood in by the environment's replacement failing and by a child
// killed inside it) leaves the previous record in place, and nothing beside it after the
// leftover sweep.
TEST_F(InstallRecordTest, ARecordIsThereAtEveryMomentOfAWrite) {
  const Pdf2zhEngineCapabilities caps = builtin_engine_capabilities();
  const ArchiveExtractionStats stats{10, 2, 0, 8};
  auto write = [&](std::string_view source) {
    return write_pdf2zh_install_record(paths_, platform_pack_profile(),
                                       {.source_url = source, .sha256 = std::string(kDigest), .custom_pack = true},
                                       caps, stats, env_);
  };
  auto first = write("file:///a");
  ASSERT_TRUE(first) << first.error();
  finish_pdf2zh_record_swap(*first);
  const std::string old_text = read_file(paths_.manifest_path);

  env_.replace_file_with([&](const fs::path& target, const auto&,
                             const files::ReplaceOptions&) -> std::expected<void, files::ReplaceFailure> {
    // Inside the replacement the previous record is still the record.
    EXPECT_EQ(read_file(target), old_text);
    return std::unexpected(
        files::ReplaceFailure{files::ReplaceStep::WriteTemporary, target, ENOSPC, files::disk_full_text(target)});
  });
  auto failed = write("file:///b");
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix; what follows it depends on the temporary path.
  EXPECT_EQ(failed.error().rfind("无法写入 PDF 组件安装记录临时文件: 磁盘空间不足：", 0), 0u) << failed.error();
  EXPECT_EQ(read_file(paths_.manifest_path), old_text);
  for (const auto& e : fs::directory_iterator(paths_.pack_dir)) EXPECT_EQ(e.path().filename(), "manifest.json");

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    env_.replace_file_with(
        [](const fs::path&, const auto&, const files::ReplaceOptions&) -> std::expected<void, files::ReplaceFailure> {
          ::_exit(9);
        });
    (void)write("file:///c");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Code 9 shows that the child really got as far as the replacement; 0 would mean that the write
  // returned.
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(read_file(paths_.manifest_path), old_text);
  env_.replace_file_with({});
  (void)sweep_interrupted_pdf2zh_install(paths_.root_dir, env_);
  // The sweep may clear leftovers, but the record itself has to survive it unchanged.
  EXPECT_EQ(read_file(paths_.manifest_path), old_text);
  for (const auto& e : fs::directory_iterator(paths_.pack_dir)) EXPECT_EQ(e.path().filename(), "manifest.json");
}

TEST_F(InstallRecordTest, TrustNeedsALegacyTrustedProfile) {
  // A copy of the Windows row, so that giving it a digest leaves the shared table alone.
  Pdf2zhPackProfile windows = pdf2zh_pack_profiles()[1];
  windows.sha256 = kDigest;
  const Pdf2zhAppPaths paths = pdf2zh_app_paths(local_, windows);
  // Only identity and packed size are changed to the Windows values. The digest is the one just
  // given to the profile.
  Pdf2zhPackManifestRecord r = linux_record();
  r.profile_id = "windows-amd64-pdf2zh";
  r.pack_filename = "velmora-pdf2zh-windows-amd64.zip";
  r.size_bytes = 366073383;
  write_file(paths.manifest_path, serialize_pdf2zh_install_record(r));
  EXPECT_TRUE(is_trusted_pdf2zh_pack(paths, windows, env_));
  // The record on disk stays the same; a pack URL in the environment is enough to end the trust.
  env_.set("VELMORA_PDF2ZH_PACK_URL", "https://example.invalid/p.zip");
  EXPECT_FALSE(is_trusted_pdf2zh_pack(paths, windows, env_));
  env_.unset("VELMORA_PDF2ZH_PACK_URL");
  // With the URL gone again, the presence of this file is the only thing left that can end the
  // trust.
  write_file(paths.pack_dir / "engine-capabilities.json", "{}");
  EXPECT_FALSE(is_trusted_pdf2zh_pack(paths, windows, env_));
  EXPECT_FALSE(is_trusted_pdf2zh_pack(paths_, platform_pack_profile(), env_));  // Linux: never
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
