// The PDF run record: reading rules and defaults, the file name from the language key, the
// recovery of a run another session left active, and pauses that arrive after the run ended.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/replace_file.h"
#include "shared/test_environment.h"
#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/run_record.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::read_file;
using jobs::testing_support::StoreTest;
using jobs::testing_support::write_file;

class RunRecordTest : public StoreTest {
 protected:
  fs::path job() const { return job_dir("job-1-doc"); }
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(job());
  }
};

// Holds just the required fields, so a test can see the defaults for the rest. The extra text goes
// in before the closing brace and must start with a comma. Both time stamps of the last update are
// "10", which later checks compare against.
std::string minimal_run(std::string_view state, std::string_view owner, std::string_view extra = "") {
  return R"({"schemaVersion":1,"runId":"run-pdf-5","jobId":"job-1-doc","targetLang":"zh-CN","state":")" +
         std::string(state) + R"(","mode":"continue","ownerSessionId":")" + std::string(owner) +
         R"(","leaseUpdatedAt":"10","startedAt":"9","updatedAt":"10")" + std::string(extra) + "}";
}

// The result has two layers: the outer one reports an error, the inner one says whether a record
// exists. A missing record is therefore a success holding nothing, from the plain and the
// recovering load alike.
TEST_F(RunRecordTest, MissingFileIsNoneBothWays) {
  auto plain = load_pdf_run(job(), LangKey("zh-CN"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  fs::create_directories(job() / "pdf_run.en.json");  // a folder is not a record either
  auto recovering = load_pdf_run_recovering(job(), LangKey("en"), "session-1-1", platform::process_environment());
  ASSERT_TRUE(recovering);
  EXPECT_FALSE(*recovering);
}

// Page lists, the cancel flag and the last error may be left out, and unknown keys are ignored.
TEST_F(RunRecordTest, DefaultsAndReadingRules) {
  write_file(job() / "pdf_run.zh-CN.json", minimal_run("running", "s", R"(,"future":{"a":1})"));
  auto run = load_pdf_run(job(), LangKey("zh-CN"));
  // Both layers are tested before the double dereference, and the error text is read only when the
  // outer one failed.
  ASSERT_TRUE(run && *run) << (run ? "" : run.error());
  EXPECT_TRUE((*run)->requested_pages.empty() && (*run)->completed_pages.empty() && (*run)->failed_pages.empty() &&
              (*run)->current_chunk.empty());
  EXPECT_FALSE((*run)->cancel_requested);
  EXPECT_EQ((*run)->last_error, std::nullopt);

  // Saving writes the defaults out in full, as [] and null, and drops the unknown key that was
  // read.
  ASSERT_TRUE(save_pdf_run(job(), LangKey("zh-CN"), **run, platform::process_environment()));
  const std::string text = read_file(job() / "pdf_run.zh-CN.json");
  EXPECT_NE(text.find("\"requestedPages\": [],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lastError\": null\n}"), std::string::npos) << text;
  EXPECT_EQ(text.find("future"), std::string::npos);

  // Leaving a list out is allowed but null in its place is not, and a flag must be a real boolean.
  // Page numbers are unsigned 32-bit values, so -1 and 4294967296 are both refused. The repeated
  // state key comes from the extra text, since the base text already has one.
  const std::pair<const char*, std::string> refused[] = {
      {"null list", minimal_run("running", "s", R"(,"completedPages":null)")},
      {"negative page", minimal_run("running", "s", R"(,"failedPages":[-1])")},
      {"page too wide", minimal_run("running", "s", R"(,"currentChunk":[4294967296])")},
      {"flag as number", minimal_run("running", "s", R"(,"cancelRequested":1)")},
      {"repeated key", minimal_run("running", "s", R"(,"state":"paused")")},
      {"missing owner",
       R"({"schemaVersion":1,"runId":"r","jobId":"j","targetLang":"zh-CN","state":"running","mode":"continue","leaseUpdatedAt":"1","startedAt":"1","updatedAt":"1"})"},
      {"not an object", "\"run\""},
  };
  for (const auto& [name, body] : refused) {
    SCOPED_TRACE(name);
    write_file(job() / "pdf_run.zh-CN.json", body);
    auto bad = load_pdf_run(job(), LangKey("zh-CN"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("JSON 文件格式错误 ")) << bad.error();
  }
  // The last body of the loop, a bare string, is still on disk; for a value that is not an object
  // the message names the expected type.
  EXPECT_NE(load_pdf_run(job(), LangKey("zh-CN")).error().find("struct PdfTranslationRun"), std::string::npos);
}

// The run for "pt BR" is found again under "pt_BR" because both give the same key. The page state
// load checks the stored language and starts afresh in that case; this one returns the record as
// it stands.
TEST_F(RunRecordTest, FileNameFollowsTheLanguageKey) {
  PdfTranslationRun run = new_pdf_translation_run("run-pdf-1", "job-1-doc", "pt BR", "continue", {1, 2}, "s",
                                                  platform::process_environment());
  ASSERT_TRUE(save_pdf_run(job(), LangKey(run.target_lang), run, platform::process_environment()));
  EXPECT_TRUE(fs::exists(job() / "pdf_run.pt_BR.json"));
  auto same_key = load_pdf_run(job(), LangKey("pt_BR"));
  ASSERT_TRUE(same_key && *same_key);
  EXPECT_EQ(**same_key, run);
}

// A run marked active by a different session has nobody working on it any more, so loading turns
// it into a paused run that can be continued. Both active states are covered.
TEST_F(RunRecordTest, AnotherSessionsActiveRunIsRecoveredAsPaused) {
  for (const char* state : {"running", "pausing"}) {
    SCOPED_TRACE(state);
    write_file(
        job() / "pdf_run.zh-CN.json",
        minimal_run(state, "session-1-1",
                    R"(,"requestedPages":[1,2,3],"completedPages":[1],"currentChunk":[2,3],"cancelRequested":true)"));
    auto run = load_pdf_run_recovering(job(), LangKey("zh-CN"), "session-2-2", platform::process_environment());
    ASSERT_TRUE(run && *run) << (run ? "" : run.error());
    const PdfTranslationRun& r = **run;
    EXPECT_EQ(r.state.text(), "paused");
    // The cancel request and the current chunk belonged to the work that stopped. Pages 2 and 3
    // leave the chunk without being counted as completed, and page 1 stays completed.
    EXPECT_FALSE(r.cancel_requested);
    EXPECT_TRUE(r.current_chunk.empty());
    EXPECT_EQ(r.last_error, std::string(kRecoveredRunMessage));
    // The update time moves on, but the lease time and the owner stay those of the old session,
    // since recovery does not take the run over.
    EXPECT_NE(r.updated_at, "10");
    EXPECT_EQ(r.lease_updated_at, "10");
    EXPECT_EQ(r.owner_session_id, "session-1-1");
    EXPECT_EQ(r.completed_pages, std::vector<std::uint32_t>{1});
    // Reading the file again shows that the recovered state was saved and not only returned.
    EXPECT_EQ(**load_pdf_run(job(), LangKey("zh-CN")), r);
  }
}

// Recovery needs both an active state and a foreign owner. The first case is the caller's own
// running run; the next three are not active. State texts are matched exactly, so "Running" is an
// unknown state and is left alone as well.
TEST_F(RunRecordTest, RecoveryLeavesOwnAndFinishedRunsAlone) {
  const std::pair<const char*, const char*> untouched[] = {
      {"running", "session-2-2"}, {"failed", "session-1-1"},  {"completed", "session-1-1"},
      {"paused", "session-1-1"},  {"Running", "session-1-1"},
  };
  for (const auto& [state, owner] : untouched) {
    SCOPED_TRACE(std::string(state) + " " + owner);
    const std::string text = minimal_run(state, owner);
    write_file(job() / "pdf_run.zh-CN.json", text);
    auto run = load_pdf_run_recovering(job(), LangKey("zh-CN"), "session-2-2", platform::process_environment());
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->state.text(), state);
    // Identical bytes show that the file was not rewritten, since even a save without changes
    // would alter the compact layout.
    EXPECT_EQ(read_file(job() / "pdf_run.zh-CN.json"), text);
  }
}

TEST_F(RunRecordTest, RecoveryReturnsTheSaveFailure) {
  write_file(job() / "pdf_run.zh-CN.json", minimal_run("running", "session-1-1"));
  // The run record's temporary cannot be created (its name is taken); other files go through.
  const fs::path record = job() / "pdf_run.zh-CN.json";
  // The failure is limited to this one record, so the error checked below can only come from
  // saving the recovered run.
  app_->settings().replace_file_with(
      test::replacement_of_fails(record, test::temporary_file_taken(fs::path(record.string() + ".tmp"))));
  auto run = load_pdf_run_recovering(job(), LangKey("zh-CN"), "session-2-2", app().environment());
  // The normal replacement is restored before the first ASSERT, because a failing ASSERT leaves
  // the test at once and would skip it.
  app_->settings().replace_file_with({});
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().starts_with("无法写入临时 JSON 文件 ")) << run.error();
  // The failed save leaves the old record whole and still running, so a later load can try the
  // recovery again.
  EXPECT_EQ((*load_pdf_run(job(), LangKey("zh-CN")))->state.text(), "running");
}

TEST(RunRecordOperations, CreateLeaseAndSortedPages) {
  test::TestEnvironment env;
  // The clock is fixed so that the stamps can be compared exactly; they are stored as milliseconds
  // in decimal text.
  env.clock_reads(1'700'000'000'123);
  PdfTranslationRun run = new_pdf_translation_run("run-pdf-1", "job", "en", "retranslate-all", {3, 4}, "s", env);
  EXPECT_EQ(run.state.text(), "running");
  EXPECT_TRUE(pdf_run_is_active(run));
  EXPECT_EQ(run.started_at, "1700000000123");
  EXPECT_EQ(run.lease_updated_at, "1700000000123");
  EXPECT_EQ(run.updated_at, "1700000000123");
  env.clock_reads(1'700'000'000'456);
  // Touching the lease moves the lease and update times together and leaves the start time as it
  // was.
  touch_pdf_run_lease(run, env);
  EXPECT_EQ(run.started_at, "1700000000123");
  EXPECT_EQ(run.lease_updated_at, "1700000000456");
  EXPECT_EQ(run.updated_at, "1700000000456");

  // The list starts unsorted on purpose: inserting 3 into {5, 2} must give {2, 3, 5}, so the whole
  // list ends up sorted, not just the new entry placed. A page that is already there is not added
  // twice.
  std::vector<std::uint32_t> pages{5, 2};
  insert_sorted_page(pages, 3);
  EXPECT_EQ(pages, (std::vector<std::uint32_t>{2, 3, 5}));
  std::vector<std::uint32_t> one{3};
  insert_sorted_page(one, 3);
  EXPECT_EQ(one, std::vector<std::uint32_t>{3});
  std::vector<std::uint32_t> empty;
  insert_sorted_page(empty, 7);
  EXPECT_EQ(empty, std::vector<std::uint32_t>{7});
}

// A state this version does not know (a newer version's) is neither active nor ended, and goes
// back out in the answer and the file as it came in.
TEST(RunRecordOperations, AStateNotKnownHereIsKeptAsItsText) {
  auto run = deserialize_pdf_translation_run(minimal_run("stopped", "s"));
  ASSERT_TRUE(run) << run.error();
  // known() is empty for an unrecognised text, so code that decides by state has to handle that
  // case, while the text itself is kept for writing.
  EXPECT_EQ(run->state.known(), std::nullopt);
  EXPECT_FALSE(pdf_run_is_active(*run));
  const std::string compact = serialize_pdf_translation_run_compact(*run);
  EXPECT_NE(compact.find(R"("state":"stopped")"), std::string::npos) << compact;
  // Reading the written text back must give an equal record, so nothing is lost in a round trip
  // through this version.
  auto again = deserialize_pdf_translation_run(compact);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *run);
}

// A pause that lands after the run saved its end state must not turn it back into "pausing";
// cancelRequested says whether the live run was reached in every case (a stored true stayed).
TEST(RunRecordOperations, PauseChangesOnlyARunningRun) {
  // live says whether the pause reached a run that is still working; before and after are state
  // texts, so that a state not known here can be listed too.
  struct Case {
    const char* before;
    bool live;
    const char* after;
    bool cancel_requested;
  };
  // A live run becomes pausing, because its worker still has to stop; with no live run there is
  // nothing to wait for and it becomes paused at once. Each of the other states listed keeps its
  // text, and the expected flag equals live in each row.
  const Case cases[] = {
      {"running", true, "pausing", true},     {"running", false, "paused", false},
      {"completed", true, "completed", true}, {"failed", true, "failed", true},
      {"paused", true, "paused", true},       {"completed", false, "completed", false},
      {"pausing", false, "pausing", false},   {"stopped", false, "stopped", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.live ? " live" : ""));
    PdfTranslationRun run =
        new_pdf_translation_run("r", "j", "en", "continue", {}, "s", platform::process_environment());
    run.state = Recorded<RunState>::from_text(c.before);
    // The flag starts as the opposite of what is expected, so a pause that leaves it untouched
    // fails in each case. With live false, a stored true has to be cleared.
    run.cancel_requested = !c.cancel_requested;
    run.updated_at = "0";
    apply_pdf_run_pause(run, c.live, platform::process_environment());
    EXPECT_EQ(run.state.text(), c.after);
    EXPECT_EQ(run.cancel_requested, c.cancel_requested);
    // The update time changes even when the state does not.
    EXPECT_NE(run.updated_at, "0");
  }
}

}  // namespace
}  // namespace velmora::pdf_pages
