/*
 * Checks the reset of local data and the cleaning done at start against a FakeApp whose folders
 * lie under a temporary root. Tests of the report, the cancelled installations and unresolvable
 * folders call clear_velmora_local_data, while those about single entries call the deletion step
 * alone through run_deletes. Each test plants its files first, since FakeApp creates no folders,
 * then compares the returned result with what is left on disk.
 */
#include "app/local_data_reset.h"
#include "velmora_jobs/store/app_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/startup_lock.h"

#include "fake_app.h"
#include "managed_pdf2zh/install_registry.h"
#include "managed_pdf2zh/worker_state.h"
#include "managed_rwkv/install_registry.h"

namespace velmora::app {
namespace {
namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// Creates the missing parent folders as well, so writing to onboarding.json/inner turns
// onboarding.json into a folder. The file is closed when the statement ends.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class LocalDataReset : public ::testing::Test {
 protected:
  // Skips the stopping and cancelling that the full command reports. The items come in a fixed
  // order that the tests index by: 0 is jobs, 1 managed-rwkv, 2 pdf2zh-sidecar and 3
  // onboarding.json.
  std::expected<std::vector<LocalDataResetItem>, std::string> run_deletes() {
    return delete_local_data_entries(app.data_, app.local_, jobs::app_store(app));
  }
  // Must be declared before app, whose initializer reads its path. Members are destroyed in
  // reverse, so the app's pools shut down before the folder is removed.
  TempDir dir;
  FakeApp app{dir.path()};
};

TEST_F(LocalDataReset, NothingPresentGivesFourItemsNotDeleted) {
  auto r = clear_velmora_local_data(app, local_data_reset_states(app.states()));
  ASSERT_TRUE(r) << r.error();
  // Pins the whole text, including the order of keys and items. With nothing running,
  // stoppedRuntime and cancelledPdfTranslation are still true, while the two install flags are
  // false because there was no installation to cancel.
  EXPECT_EQ(
      r->json_text(),
      "{\"items\":[{\"label\":\"任务历史与缓存\",\"path\":\"" + (app.data_ / "jobs").string() +
          "\",\"deleted\":false},{\"label\":\"本地模型\",\"path\":\"" + (app.local_ / "managed-rwkv").string() +
          "\",\"deleted\":false},{\"label\":\"PDF 处理组件\",\"path\":\"" + (app.local_ / "pdf2zh-sidecar").string() +
          "\",\"deleted\":false},{\"label\":\"初始设置状态\",\"path\":\"" + (app.local_ / "onboarding.json").string() +
          "\",\"deleted\":false}],\"stoppedRuntime\":true,\"cancelledRwkvInstall\":false,"
          "\"cancelledPdf2zhInstall\":false,\"cancelledPdfTranslation\":true,\"runtimeStopError\":null}");
  EXPECT_TRUE(app.states().get(managed_pdf2zh::kWorkerState).stop_requested.load()) << "the stop flag stays set";
}

TEST_F(LocalDataReset, DeletesTheFourEntriesWhateverTheirKindAndNothingElse) {
  write(app.data_ / "jobs" / "job-1" / "document.json", "{}");
  write(app.data_ / "logs" / "velmora.log", "log");
  write(app.local_ / "managed-rwkv" / "models" / "m.gguf", "m");
  write(app.local_ / "onboarding.json" / "inner", "a folder under the file's name");
  write(app.local_ / "other.txt", "kept");
  auto items = run_deletes();
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_TRUE((*items)[0].deleted);
  EXPECT_TRUE((*items)[1].deleted);
  // Nothing was planted for pdf2zh-sidecar, and a missing entry counts as not deleted, not as an
  // error.
  EXPECT_FALSE((*items)[2].deleted);
  EXPECT_TRUE((*items)[3].deleted);
  EXPECT_FALSE(fs::exists(app.data_ / "jobs"));
  EXPECT_FALSE(fs::exists(app.local_ / "onboarding.json"));
  EXPECT_TRUE(fs::exists(app.data_ / "logs" / "velmora.log"));
  EXPECT_TRUE(fs::exists(app.local_ / "other.txt"));

  // Repeating the reset is allowed: with all four entries gone, it succeeds and reports each as
  // not deleted.
  auto again = run_deletes();
  ASSERT_TRUE(again);
  for (const auto& item : *again) EXPECT_FALSE(item.deleted) << item.label;
}

TEST_F(LocalDataReset, ASymlinkedEntryIsRemovedAsALinkAndItsTargetStays) {
  // One link leads to a folder and one to a file, since following either during removal would
  // destroy data outside the app's folders.
  fs::path elsewhere = dir.path() / "elsewhere";
  write(elsewhere / "precious.txt", "keep me");
  fs::create_directories(app.data_);
  fs::create_symlink(elsewhere, app.data_ / "jobs");
  write(dir.path() / "target.json", "{}");
  fs::create_directories(app.local_);
  fs::create_symlink(dir.path() / "target.json", app.local_ / "onboarding.json");
  auto items = run_deletes();
  ASSERT_TRUE(items) << items.error();
  EXPECT_TRUE((*items)[0].deleted);
  EXPECT_TRUE((*items)[3].deleted);
  // symlink_status looks at the link itself. A plain exists follows it, and would take a link left
  // dangling for one that had been removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.data_ / "jobs")));
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "target.json"));
}

TEST_F(LocalDataReset, AnEntryThatIsNeitherFileNorFolderStopsTheReset) {
  write(app.data_ / "jobs" / "x", "x");
  fs::create_directories(app.local_);
  // A named pipe is neither file nor folder. It takes the second entry's place, so there is one
  // entry before it and two after it to check. mkfifo makes no parent folders, hence the line
  // above.
  ASSERT_EQ(::mkfifo((app.local_ / "managed-rwkv").c_str(), 0600), 0);
  write(app.local_ / "onboarding.json", "{}");
  auto items = run_deletes();
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error(), "目标不是目录，未删除: " + (app.local_ / "managed-rwkv").string());
  EXPECT_FALSE(fs::exists(app.data_ / "jobs")) << "entries before the failure stay deleted";
  EXPECT_TRUE(fs::exists(app.local_ / "onboarding.json")) << "later entries are not tried";
}

TEST_F(LocalDataReset, ReportsRunningInstallationsAsCancelled) {
  // Admits one installation to each registry, so that the reset finds both under way.
  auto rwkv = app.states()
                  .get(managed_rwkv::kInstallRegistryState)
                  .admit(managed_rwkv::initial_managed_rwkv_install_progress());
  auto pack = app.states()
                  .get(managed_pdf2zh::kPdf2zhInstallRegistryState)
                  .admit(managed_pdf2zh::initial_pdf2zh_install_progress());
  ASSERT_TRUE(rwkv && pack);
  // Taken before the reset, so the test can see the reset raise the very flags the installations
  // hold, besides what the report says.
  const auto rwkv_flag = rwkv->flag();
  const auto pack_flag = pack->flag();
  auto r = clear_velmora_local_data(app, local_data_reset_states(app.states()));
  ASSERT_TRUE(r);
  auto report = json::parse(r->json_text());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->find("cancelledRwkvInstall")->as_bool());
  EXPECT_TRUE(report->find("cancelledPdf2zhInstall")->as_bool());
  EXPECT_TRUE(rwkv_flag->load());
  EXPECT_TRUE(pack_flag->load());
}

TEST_F(LocalDataReset, UnresolvableFoldersEndTheResetBeforeAnyDeletion) {
  write(app.local_ / "onboarding.json", "{}");
  app.data_error = "no data";
  // The data folder is resolved first, so its error must be cleared below before the local
  // folder's error can show.
  EXPECT_EQ(clear_velmora_local_data(app, local_data_reset_states(app.states())).error(),
            "无法读取 Velmora app data 目录: no data");
  app.data_error.reset();
  app.local_error = "no local";
  EXPECT_EQ(clear_velmora_local_data(app, local_data_reset_states(app.states())).error(),
            "无法读取 Velmora app local data 目录: no local");
  // The file was there through both failed calls, so its survival shows that neither got as far as
  // deleting.
  EXPECT_TRUE(fs::exists(app.local_ / "onboarding.json"));
}

// A reset killed inside its removal, and a program killed during an engine call, left their
// folders for good. The start removes exactly those, and nothing that merely looks alike.
TEST_F(LocalDataReset, TheStartRemovesWhatAKilledResetOrEngineCallLeftAndNothingAlike) {
  // Gets the id of a process that has ended. The child leaves through _exit, so it runs none of
  // the test program's exit handlers or destructors.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  // The child must be waited for, since until then it remains as a zombie and its id still belongs
  // to a process.
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const fs::path scratch = app.local_ / "pdf-engine-scratch";
  struct Case {
    fs::path path;
    bool removed;
  };
  // A reset's leftover is a dot, the name of a known entry, ".deleting-" and digits; an engine
  // call's is a process id and two numbers joined by dashes. Each kept case breaks one condition:
  // a letter among the digits, no leading dot, an unknown entry name, a process still alive, or a
  // scratch name of another form.
  const std::vector<Case> cases{
      {app.data_ / ".jobs.deleting-1700000000000" / "job-1" / "document.json", true},
      {app.local_ / ".managed-rwkv.deleting-17" / "models" / "m.gguf", true},
      {app.local_ / ".pdf2zh-sidecar.deleting-18" / "pack", true},
      {scratch / (std::to_string(dead) + "-1700000000000-0") / "page.pdf", true},
      {app.data_ / ".jobs.deleting-17x" / "kept", false},
      {app.data_ / "jobs.deleting-17" / "kept", false},
      {app.data_ / ".notes.deleting-17" / "kept", false},
      {scratch / (std::to_string(::getpid()) + "-1700000000000-1") / "page.pdf", false},
      {scratch / "1-1700000000000-2" / "page.pdf", false},  // a live process's
      {scratch / (std::to_string(dead) + "-x-3") / "page.pdf", false},
      {scratch / "notes" / "page.pdf", false},
  };
  // Everything is planted before the single cleaning call, so removed and kept folders lie side by
  // side when it runs.
  for (const Case& c : cases) write(c.path, "x");
  clean_up_interrupted_work(app.data_, app.local_, jobs::app_store(app));
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
}

}  // namespace
}  // namespace velmora::app
