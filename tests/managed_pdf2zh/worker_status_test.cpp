// Worker status, prepare-cache status, their events and the small shared helpers.
#include <gtest/gtest.h>

#include <cstdlib>

#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_state.h"
#include "worker_test_support.h"

namespace velmora::managed_pdf2zh {
namespace {

using testing::WorkerTest;

// The comparisons on the whole text also fix the order of the keys, not just their values.
std::string status_json(commands::AppHandle& app) {
  return json::write_text(get_pdf2zh_worker_status(app.states().get(managed_pdf2zh::kWorkerState)),
                          json::Style::Compact);
}

// Fields without a value are written as null and not left out, so a reader of the status finds all
// six keys from the start.
TEST_F(WorkerTest, StatusStartsIdleWithEveryKeyNull) {
  EXPECT_EQ(
      status_json(*app_),
      R"({"state":"idle","message":null,"importMs":null,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null})");
  EXPECT_EQ(json::write_text(get_pdf2zh_prepare_cache_status(app_->states().get(managed_pdf2zh::kWorkerState)),
                             json::Style::Compact),
            R"({"readyJobIds":[]})");
}

// No update merges with the one before. Warm-up step 1 of 2 disappears as soon as "ready" arrives
// with 812 ms, and the 812 disappears when "ready" is set again without a time.
TEST_F(WorkerTest, EachUpdateReplacesTheWholeStatusAndIsAnnounced) {
  emit_pdf2zh_worker_warmup(*app_, 1, 2, "加载 PDF engine");
  EXPECT_EQ(
      status_json(*app_),
      R"({"state":"starting","message":null,"importMs":null,"warmupStep":1,"warmupTotalSteps":2,"warmupLabel":"加载 PDF engine"})");
  set_pdf2zh_worker_status(*app_, "ready", std::nullopt, 812);
  EXPECT_EQ(
      status_json(*app_),
      R"({"state":"ready","message":null,"importMs":812,"warmupStep":null,"warmupTotalSteps":null,"warmupLabel":null})");
  set_pdf2zh_worker_status(*app_, "ready", std::nullopt, std::nullopt);
  EXPECT_NE(status_json(*app_).find(R"("importMs":null)"), std::string::npos);

  update_pdf2zh_prepare_cache_status(*app_, {"job-b", "job-a"});
  EXPECT_EQ(get_pdf2zh_prepare_cache_status(app_->states().get(managed_pdf2zh::kWorkerState)).ready_job_ids,
            (std::vector<std::string>{"job-b", "job-a"}));

  auto statuses = payloads_of(kWorkerStatusEvent);
  // One warm-up and two status calls make three events. The prepare-cache update goes out under
  // its own event name and doesn't add to them.
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_NE(statuses[0].find(R"("warmupLabel":"加载 PDF engine")"), std::string::npos);
  EXPECT_EQ(payloads_of(kPrepareCacheStatusEvent), (std::vector<std::string>{R"({"readyJobIds":["job-b","job-a"]})"}));
}

// Spaces around the value and its case don't matter, but only the listed words switch it on: "2"
// and "enabled" do not. An unset variable reads like an empty one.
TEST(PdfDiagnosticsSwitch, Values) {
  velmora::test::TestEnvironment env;
  const std::pair<const char*, bool> cases[] = {
      {" Yes ", true}, {"1", true}, {"ON", true}, {"true", true}, {"2", false}, {"enabled", false}, {"", false},
  };
  for (const auto& [value, on] : cases) {
    env.set("VELMORA_PDF_DIAGNOSTICS", value);
    EXPECT_EQ(pdf_diagnostics_enabled(env), on) << "'" << value << "'";
  }
  env.unset("VELMORA_PDF_DIAGNOSTICS");
  EXPECT_FALSE(pdf_diagnostics_enabled(env));
}

// Timings that were never measured are written as 0, with the keys in alphabetical order.
TEST(SerializePrepareTimings, WritesTheSevenKeys) {
  EXPECT_EQ(json::to_string(serialize_pdf_prepare_timings({})),
            R"({"cacheReset":0,"fontAssets":0,"layout":0,"other":0,"prepareDocument":0,"total":0,"unitCollection":0})");
}

// A process counts as stale only if its command line names the script and lies in one of the two
// folders, and it isn't the calling process. The third condition is tested with the same text as
// the first case and only the pid changed.
TEST(StaleWorkerProcess, NeedsTheScriptAndOneOfTheFolders) {
  const std::filesystem::path engine = "/home/u/.local/share/com.velmora.desktop/pdf2zh-sidecar";
  // The pack lies inside the engine folder, so a path in the pack matches both folders.
  const std::filesystem::path pack = engine / "pack" / "linux-x64";
  // The script name is in upper case here and must still match, so the comparison ignores case.
  const std::string script = (engine / "worker" / "VELMORA_PDF2ZH_WORKER.PY").string();
  const struct {
    const char* name;
    std::string text;
    std::uint32_t pid;
    bool stale;
  } cases[] = {
      {"script in upper case and pack folder", pack.string() + "/python/bin/python " + script, 4242, true},
      {"script only", "/usr/bin/python3 /tmp/velmora_pdf2zh_worker.py", 4242, false},
      {"pack folder only", pack.string() + "/python/bin/python -c pass", 4242, false},
      {"our own process", pack.string() + "/python/bin/python " + script, static_cast<std::uint32_t>(::getpid()),
       false},
      {"empty row", " ", 4242, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_stale_pdf2zh_worker_process(c.text, c.pid, engine, pack), c.stale) << c.name;
  }
}

// Stopping returns false because there was no worker, and "failed" stays in place where stopping a
// real worker sets "idle". The flag is set all the same.
TEST_F(WorkerTest, StopWithoutWorkerSetsTheFlagAndLeavesTheStatus) {
  set_pdf2zh_worker_status(*app_, "failed", "x", std::nullopt);
  EXPECT_FALSE(stop_pdf2zh_worker(*app_));
  EXPECT_TRUE(app_->states().get(managed_pdf2zh::kWorkerState).stop_requested.load());
  EXPECT_EQ(get_pdf2zh_worker_status(app_->states().get(managed_pdf2zh::kWorkerState)).state, "failed");
  // From now on a prewarm starts nothing.
  auto prewarmed = prewarm_pdf2zh_worker(*app_);
  ASSERT_TRUE(prewarmed.has_value());
  // False without an error means the start was skipped. No pack is laid out in this test, which
  // would otherwise give the not-installed error, so the flag is looked at before the pack.
  EXPECT_FALSE(*prewarmed);
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
