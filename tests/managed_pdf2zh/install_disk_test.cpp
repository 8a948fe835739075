// Disk preflight, activation with rollback, the retried deletion and the bytecode clean-up.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "install_record_fixture.h"
#include "install_test_support.h"
#include "managed_pdf2zh/install_disk.h"

namespace velmora::managed_pdf2zh {
namespace {

using namespace testing_support;

// Runs the steps that put a pack in place on real folders in a temporary home: the free-space
// check, the swap of the new pack for the old, the deletion of leftovers and the sweep after a
// kill. activate_pdf2zh_pack() moves the staged folder in and returns a guard; unless commit() is
// called, the end of the guard brings the earlier state back. The sweep has only the disk to go
// by: the pid in the kept folder's name and the installed record that marks a commit. The tests
// share paths_ and env_.
class InstallDiskTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    paths_ = pdf2zh_app_paths(local_, platform_pack_profile());
  }
  Pdf2zhAppPaths paths_;
};

TEST_F(InstallDiskTest, PreflightComparesWithTheRequirementOnly) {
  const ArchiveExtractionLimits limits = extraction_limits_for(platform_pack_profile());
  std::uint64_t free = 0;
  // The hook reads `free` by reference, so each later assignment changes the next answer without
  // setting the hook again.
  env_.free_space_is([&](const fs::path&) -> std::expected<std::uint64_t, std::string> { return free; });
  write_file(paths_.pack_dir / "a", std::string(1000, 'a'));
  write_file(paths_.pack_dir / "sub" / "b", std::string(24, 'b'));
  fs::create_symlink("/usr", paths_.pack_dir / "link");  // neither followed nor counted

  // The profile's unpacked size for its own pack; the limit for a custom one.
  const std::uint64_t own = 100 + 1262340737ull + kDiskSpaceMargin;
  const std::uint64_t custom = 100 + 1555956170ull + kDiskSpaceMargin;
  free = own;
  EXPECT_TRUE(check_pdf2zh_disk_space(paths_, platform_pack_profile(), 100, limits, false, env_));
  // The same free space is too little for a custom pack, which is measured against the limit:
  // 1555956170 - 1262340737 = 293615433 bytes more.
  EXPECT_FALSE(check_pdf2zh_disk_space(paths_, platform_pack_profile(), 100, limits, true, env_));
  // One byte below the requirement fails where the exact amount passed. The message also reports
  // the existing pack, 1000 + 24 = 1024 bytes, which is not part of the requirement.
  free = own - 1;
  EXPECT_EQ(check_pdf2zh_disk_space(paths_, platform_pack_profile(), 100, limits, false, env_).error(),
            "PDF 版面处理组件安装空间不足：需要至少 " + std::to_string(own) + " bytes 可用空间，当前为 " +
                std::to_string(own - 1) + " bytes（现有 pack 1024 bytes 会保留到新 pack 完整安装）。");
  free = custom;
  EXPECT_TRUE(check_pdf2zh_disk_space(paths_, platform_pack_profile(), 100, limits, true, env_));
  // Wrapped around, UINT64_MAX - 10 + 1555956170 would give 1555956159, and with the margin added
  // that is still less than `free`, so an unchecked sum would let this pass.
  EXPECT_EQ(check_pdf2zh_disk_space(paths_, platform_pack_profile(), UINT64_MAX - 10, limits, true, env_).error(),
            "PDF 版面处理组件磁盘空间计算溢出。");
  env_.free_space_is({});
  EXPECT_TRUE(
      check_pdf2zh_disk_space(paths_, platform_pack_profile(), 0, {0, 0, 0, 0}, true, env_));  // statvfs answers
}

TEST_F(InstallDiskTest, ActivationAndRollback) {
  const fs::path root = paths_.root_dir / "extract-staging" / "linux-x64";
  write_file(root / "new.txt", "new");
  {
    auto guard = activate_pdf2zh_pack(root, paths_.pack_dir, platform::process_environment());
    ASSERT_TRUE(guard) << guard.error();
    EXPECT_FALSE(guard->previous());
  }  // no previous pack: the rollback leaves none
  EXPECT_FALSE(fs::exists(paths_.pack_dir));

  write_file(paths_.pack_dir / "old.txt", "old");
  write_file(paths_.pack_dir / "ro" / "locked.txt", "locked");
  write_file(root / "new.txt", "new");
  // Deleting `x` needs write permission on `ro`, so once that is 0555 a plain recursive delete
  // fails for an ordinary user. The rollback has to bring the old pack back all the same.
  write_file(root / "ro" / "x", "x");
  ::chmod((root / "ro").c_str(), 0555);  // a read-only folder in the new pack
  {
    auto guard = activate_pdf2zh_pack(root, paths_.pack_dir, platform::process_environment());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(guard->previous());
    EXPECT_TRUE(
        guard->previous()->filename().string().starts_with(".linux-x64.previous-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(read_file(paths_.pack_dir / "new.txt"), "new");
  }
  EXPECT_EQ(read_file(paths_.pack_dir / "old.txt"), "old");
  EXPECT_EQ(read_file(paths_.pack_dir / "ro" / "locked.txt"), "locked");
  EXPECT_FALSE(fs::exists(paths_.pack_dir / "new.txt"));

  write_file(root / "new.txt", "new");
  auto guard = activate_pdf2zh_pack(root, paths_.pack_dir, platform::process_environment());
  ASSERT_TRUE(guard);
  // After commit() the guard no longer restores anything when it goes out of scope. It still gives
  // the path of the kept folder, which is needed to delete it.
  guard->commit();
  ASSERT_TRUE(remove_pack_dir_with_retry(*guard->previous(), env_));
  EXPECT_FALSE(fs::exists(*guard->previous()));
  EXPECT_EQ(read_file(paths_.pack_dir / "new.txt"), "new");

  // Moving the new pack in fails (nothing to move): the previous one is back, no guard.
  auto failed = activate_pdf2zh_pack(root / "missing", paths_.pack_dir, platform::process_environment());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("无法激活新 PDF 版面处理组件: ")) << failed.error();
  EXPECT_EQ(read_file(paths_.pack_dir / "new.txt"), "new");
  // A folder that does not exist counts as deleted.
  EXPECT_TRUE(remove_pack_dir_with_retry(root / "never-existed", env_));
}

TEST_F(InstallDiskTest, BytecodeCachesGoAndNothingElse) {
  const fs::path pack = paths_.pack_dir;
  write_file(pack / "lib" / "__pycache__" / "m.cpython.pyc", "c");
  write_file(pack / "lib" / "m.pyc", "c");
  write_file(pack / "lib" / "m.py", "src");
  write_file(pack / "lib" / "m.pyc.txt", "keep");
  // Names match exactly: the differently cased folder stays, and so does `m.pyc.txt`, whose last
  // extension is not `.pyc`.
  write_file(pack / "__PyCache__" / "keep.txt", "keep");
  write_file(root_ / "outside" / "__pycache__" / "x.pyc", "outside");
  // A walk that followed this link would delete files outside the pack.
  fs::create_directory_symlink(root_ / "outside", pack / "linked");
  std::atomic<bool> cancel{false};
  ASSERT_TRUE(remove_python_bytecode_caches(pack, cancel, env_));
  EXPECT_FALSE(fs::exists(pack / "lib" / "__pycache__"));
  EXPECT_FALSE(fs::exists(pack / "lib" / "m.pyc"));
  EXPECT_TRUE(fs::exists(pack / "lib" / "m.py"));
  EXPECT_TRUE(fs::exists(pack / "lib" / "m.pyc.txt"));
  EXPECT_TRUE(fs::exists(pack / "__PyCache__" / "keep.txt"));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "__pycache__" / "x.pyc"));
  cancel = true;
  EXPECT_EQ(remove_python_bytecode_caches(pack, cancel, env_).error(), "PDF 版面处理组件安装已取消。");
  // Unlike in remove_pack_dir_with_retry(), a missing folder is an error here.
  EXPECT_TRUE(remove_python_bytecode_caches(root_ / "none", std::atomic<bool>{false}, env_)
                  .error()
                  .starts_with("无法扫描目录: "));
}

// A killed installation left its kept previous pack for good, and a kill between the two
// activation renames left no pack at all. The start puts it back as the guard would have,
// unless the pack in place had been committed with its record.
TEST_F(InstallDiskTest, TheStartSweepRollsBackAKilledActivation) {
  const pid_t dead = ::fork();
  // _exit() skips the exit handlers and buffers the child copied from the test process. The wait
  // below then reaps it; until that, its pid would still exist as a zombie and could pass for a
  // live owner.
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const fs::path parent = paths_.pack_dir.parent_path();
  const std::string name = paths_.pack_dir.filename().string();
  struct Case {
    const char* name;
    std::optional<std::string> in_place;  // the pack folder's file "which", or no folder
    bool committed;                       // the pack in place has its installed record
    pid_t owner;
    std::string expected;                 // "which" in the pack folder afterwards
    bool kept_stays;
  };
  // In order: nothing is in place, so the kept pack returns; a pack without a record gives way to
  // the kept one; a pack with a record stays and the kept one is deleted; a live owner's kept pack
  // is left alone.
  const Case cases[] = {
      {"killed between the two renames", std::nullopt, false, dead, "old", false},
      {"killed before the record was written", "new", false, dead, "old", false},
      {"killed while the kept pack was deleted", "new", true, dead, "new", false},
      {"a live installation's kept pack", "new", false, ::getpid(), "new", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths_.root_dir);
    const fs::path kept = parent / ("." + name + ".previous-" + std::to_string(c.owner) + "-1700000000000");
    write_file(kept / "which", "old");
    if (c.in_place) {
      write_file(paths_.pack_dir / "which", *c.in_place);
      write_file(paths_.pack_dir / ".installed.json.tmp-1-2", "{");
    }
    if (c.committed) write_file(paths_.manifest_path, valid_custom_install_record());
    write_file(paths_.root_dir / "extract-staging" / name / "bin" / "x", "x");
    write_file(paths_.downloads_dir / "velmora-pdf2zh-linux-x64.tar.gz.part", "resumable");
    // The worker script's replacement, killed inside its write (or still being written).
    const fs::path script_temp =
        paths_.root_dir / "worker" / ("velmora_pdf2zh_worker.py." + std::to_string(c.owner) + "-1-0123abcd.tmp");
    write_file(script_temp, "#");

    (void)sweep_interrupted_pdf2zh_install(paths_.root_dir, env_);
    // Both names carry the owner's pid, so one column answers for both: they stay only in the case
    // of the live process. The record's temporary file and the staging folder are gone in every
    // case, while the partial download remains.
    EXPECT_EQ(fs::exists(script_temp), c.kept_stays);
    EXPECT_EQ(read_file(paths_.pack_dir / "which"), c.expected);
    EXPECT_EQ(fs::exists(kept), c.kept_stays);
    EXPECT_FALSE(fs::exists(paths_.pack_dir / ".installed.json.tmp-1-2"));
    EXPECT_FALSE(fs::exists(paths_.root_dir / "extract-staging"));
    EXPECT_TRUE(fs::exists(paths_.downloads_dir / "velmora-pdf2zh-linux-x64.tar.gz.part"));
  }
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
