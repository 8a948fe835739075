// The job store's commands read the time from the environment they run in, not the process's.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/headless_shell.h"
#include "commands/dispatcher.h"
#include "shared/dispatch_json.h"
#include "shared/test_environment.h"
#include "store_test_support.h"
#include "velmora_jobs/commands.h"
#include "velmora_jobs/document_commands.h"
#include "velmora_jobs/store/record_files.h"

namespace velmora::jobs {
namespace {

using testing_support::StoreTest;

// Runs real commands through a dispatcher whose shell uses env_, so a test sets the time with
// env_.clock_reads() and then finds that time in the stored records.
class CommandClock : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    register_job_store_commands(registry_);
    register_document_commands(registry_);
    shell_ = std::make_unique<app::HeadlessShell>();
    // The shell gets the test environment before the dispatcher is built on it and before a
    // command can run.
    shell_->use_environment(env_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(*shell_, registry_);
  }
  void TearDown() override {
    // The pools stop while the dispatcher and shell still exist. The dispatcher was built on
    // *shell_, so it goes before the shell, and the base fixture is torn down last.
    shell_->worker_pools().shutdown();
    dispatcher_.reset();
    shell_.reset();
    StoreTest::TearDown();
  }
  // Waits for the answer, so a test may read the records straight afterwards. A failed command's
  // answer starts with "error: ".
  std::string call(std::string name, const std::string& args) {
    return test::dispatch_json(*dispatcher_, std::move(name), args).get();
  }

  test::TestEnvironment env_;
  commands::CommandRegistry registry_;
  std::unique_ptr<app::HeadlessShell> shell_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

// A handler that did not hand its environment down stamped the system's time.
TEST_F(CommandClock, CreatingRenamingAndSavingStampTheEnvironmentsTime) {
  // The new job's id is built from this time, so a handler reading the system clock would already
  // fail at the id check.
  env_.clock_reads(1700000000123);
  const std::string created = call("create_blank_txt_document", R"({"filename":"notes"})");
  ASSERT_NE(created.find(R"("id":"job-1700000000123-txt")"), std::string::npos) << created;
  const std::string job = R"("jobId":"job-1700000000123-txt")";

  struct Case {
    const char* command;
    std::string args;
    std::uint64_t now;
  };
  // Each row has its own later time, so a stamp left by the row before cannot pass for the new
  // one.
  const Case cases[] = {
      {"rename_velmora_job", "{" + job + R"(,"name":"renamed"})", 1700000000456},
      {"save_velmora_segments", "{" + job + R"(,"segments":[]})", 1700000000789},
      {"update_velmora_job_file_languages", "{" + job + R"(,"fileId":"file-1","targetLang":"en"})", 1700000001000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    env_.clock_reads(c.now);
    const std::string answer = call(c.command, c.args);
    ASSERT_FALSE(answer.starts_with("error: ")) << answer;
    auto summary = read_job_summary(jobs_dir(), "job-1700000000123-txt", machine_store());
    // Two checks: that the read succeeded, then that it found a summary for this job.
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->updated_at, std::to_string(c.now));
    // The creation time must stay at the first clock reading through all three changes.
    EXPECT_EQ((*summary)->created_at, "1700000000123");
  }
}

}  // namespace
}  // namespace velmora::jobs
