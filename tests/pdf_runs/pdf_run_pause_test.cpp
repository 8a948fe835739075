// Pausing a PDF run in flight and continuing it, through the dispatcher of one process, with the
// development engine and the RWKV batch service stand-in holding its replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "app/local_data_reset.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf_runs/dev_pack.h"
#include "pdf_runs/test_home.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "rwkv_api/text_run.h"
#include "velmora_jobs/store/translation_file_commands.h"
#include "shared/wait_for.h"
#include "shared/machine_store.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PdfRunPause : public test::PdfRunCommands {
 protected:
  void SetUp() override {
    PdfRunCommands::SetUp();
    test::lay_out_development_pack(root_ / "XDG_DATA_HOME", root_);
    env_.set("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2");
    job_ = import_pdf(settings_page_labels(8));
    ASSERT_FALSE(job_.empty());
  }

  std::string translate_args(std::string_view selection) const {
    return PdfRunCommands::translate_args(job_, selection);
  }
  std::string pause_args() const { return R"({"jobId":")" + job_ + R"(","targetLang":"zh-CN"})"; }

  // Waits until `n` pages have been committed by the running run.
  ::testing::AssertionResult wait_for_committed(std::size_t n, std::chrono::seconds limit = 60s) {
    return velmora::test::wait_until(
        [&] {
          std::size_t committed = 0;
          for (const auto& e : events("velmora-pdf-page-progress")) {
            committed += e.payload.find("\"status\":\"translated\"") != std::string::npos ? 1 : 0;
          }
          return committed >= n;
        },
        limit, std::to_string(n) + " committed pages");
  }

  std::string job_;
};

TEST_F(PdfRunPause, APauseDuringAHeldRequestStopsTheRunAndTheNextRunContinuesWhereItStopped) {
  // Chunks of two pages: the first chunk is answered, the second is held.
  peers::RwkvReplyScript answered;
  peers::RwkvReplyScript held;
  held.hang = true;
  server_->script({answered, held});
  auto run = invoke("translate_velmora_pdf_pages", translate_args("1-8"));
  ASSERT_TRUE(wait_for_committed(2));
  // Wait until the second chunk's request is in flight.
  ASSERT_TRUE(
      velmora::test::wait_until([&] { return server_->request_count() >= 2; }, 30s, "the second chunk's request"));
  ASSERT_EQ(server_->request_count(), 2u);
  // The one slot is taken: a second run is refused with its own code, and nothing is sent.
  EXPECT_EQ(call("translate_velmora_pdf_pages", translate_args("1-8")),
            "error[pdf-run-busy]: 已有 PDF 翻译正在进行，请先停止当前翻译。");
  const auto paused_at = std::chrono::steady_clock::now();
  auto pause = json::parse(call("pause_velmora_pdf_run", pause_args()));
  ASSERT_TRUE(pause && pause->is_object());
  EXPECT_EQ(pause->find("state")->as_string(), "pausing");
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto latency = std::chrono::steady_clock::now() - paused_at;
  EXPECT_EQ(run.get(), "error[cancelled]: 已取消 PDF 翻译。");
  EXPECT_LT(latency, 1s);
  // The record says how the run ended, not the pause on its way.
  auto snapshot = json::parse(call("get_velmora_pdf_snapshot", pause_args()));
  ASSERT_TRUE(snapshot && snapshot->find("run"));
  EXPECT_EQ(snapshot->find("run")->find("state")->as_string(), "paused");

  auto status = json::parse(call("get_velmora_pdf_page_status", pause_args()));
  ASSERT_TRUE(status);
  std::vector<std::string> states;
  for (const auto& page : status->find("pages")->as_array()) states.push_back(page.find("status")->as_string());
  EXPECT_EQ(std::count(states.begin(), states.end(), "translated"), 2)
      << call("get_velmora_pdf_page_status", pause_args());

  // Continue: only the six pages left are sent.
  server_->set_default(answered);
  const std::size_t before = server_->request_count();
  auto resumed = json::parse(call("translate_velmora_pdf_pages", translate_args("1-8")));
  ASSERT_TRUE(resumed && resumed->is_object()) << "resume failed";
  std::size_t texts = 0;
  auto requests = server_->requests();
  for (std::size_t i = before; i < requests.size(); ++i) texts += requests[i].contents.size();
  EXPECT_EQ(texts, 6u);
  for (const auto& page : resumed->find("pages")->as_array()) EXPECT_EQ(page.find("status")->as_string(), "translated");
}

TEST_F(PdfRunPause, CancelReachesAHeldRequestWithinASecond) {
  peers::RwkvReplyScript held;
  held.hang = true;
  server_->set_default(held);
  std::vector<std::chrono::milliseconds> latencies;
  for (int trial = 0; trial < 5; ++trial) {
    const std::size_t before = server_->request_count();
    auto run = invoke("translate_velmora_pdf_pages", translate_args("1-2"));
    ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() > before; }, 30s, "a request"))
        << "trial " << trial;
    const auto cancelled_at = std::chrono::steady_clock::now();
    EXPECT_EQ(call("cancel_velmora_translated_pdf", "{}"), "null");
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    latencies.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at));
    EXPECT_EQ(run.get(), "error[cancelled]: 已取消 PDF 翻译。");
  }
  std::sort(latencies.begin(), latencies.end());
  EXPECT_LT(latencies.back(), 1000ms);
}

// Deleting the last file of a PDF job during its run blocked the command for 5 s, until the
// wait for the run gave up, and the run then failed writing into the folder that had gone.
TEST_F(PdfRunPause, DeletingTheLastFileEndsTheRunAsACancelWithoutWaitingForIt) {
  peers::RwkvReplyScript held;
  held.hang = true;
  server_->set_default(held);
  auto run = invoke("translate_velmora_pdf_pages", translate_args("1-8"));
  ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() > 0; }, 30s, "the first request"));
  const fs::path job_dir = root_ / "XDG_DATA_HOME" / "com.velmora.desktop" / "jobs" / job_;
  ASSERT_TRUE(fs::exists(job_dir));

  const auto asked = std::chrono::steady_clock::now();
  const std::string deleted = call("delete_velmora_job_file", R"({"jobId":")" + job_ + R"(","fileId":"file-1"})");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the delete waited for the run";
  EXPECT_FALSE(deleted.starts_with("error")) << deleted;
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run.get(), "error[cancelled]: 已取消 PDF 翻译。");
  EXPECT_FALSE(fs::exists(job_dir)) << "the run wrote its deleted job back";
  EXPECT_EQ(call("list_velmora_jobs", "{}"), "[]");
}

// Fifty trials in five shards, each its own process and home, so that they run side by side.
class PdfRunDeletion : public PdfRunPause, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kTrialsPerShard = 10;
};
INSTANTIATE_TEST_SUITE_P(Trials, PdfRunDeletion, ::testing::Range(0, 5));

// A stopped run wrote its deleted job back: a deletion or a reset only asked the run to stop,
// and the page state, run record, translation-file record and timeline it saved as it stopped
// brought the job's folder back, unlisted; a reset then failed on the folder being refilled.
TEST_P(PdfRunDeletion, DeletesAndResetsAtRandomMomentsOfRunsBringNoJobBackAndAlwaysSucceed) {
  app::register_local_data_reset_commands(registry_);
  server_->set_default(peers::RwkvReplyScript{.delay_before_head = 30ms});
  const fs::path jobs_dir = root_ / "XDG_DATA_HOME" / "com.velmora.desktop" / "jobs";
  {
    std::ofstream notes(root_ / "notes.txt");
    for (int p = 1; p <= 40; ++p) notes << "Paragraph " << p << " explains one more setting of the device.\n\n";
  }
  const unsigned seed = std::random_device{}() % 100000;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto import = [&](const fs::path& source) {
    auto imported = json::parse(call("import_velmora_document_from_path", R"({"path":")" + source.string() + R"("})"));
    return imported && imported->find("job") ? imported->find("job")->find("id")->as_string() : std::string();
  };
  auto listed = [&] {
    std::vector<std::string> ids;
    auto jobs = json::parse(call("list_velmora_jobs", "{}"));
    if (jobs && jobs->is_array()) {
      for (const auto& s : jobs->as_array()) ids.push_back(s.find("id")->as_string());
    }
    return ids;
  };

  int deletes = 0, resets = 0;
  for (int trial = GetParam() * kTrialsPerShard; trial < (GetParam() + 1) * kTrialsPerShard; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const bool pdf_run = trial % 2 == 0;
    const bool reset = trial % 5 == 4;
    job_ = import(root_ / (pdf_run ? "guide.pdf" : "notes.txt"));
    ASSERT_FALSE(job_.empty());
    const std::size_t sent_before = server_->request_count();
    std::future<std::string> run;
    if (pdf_run) {
      run = invoke("translate_velmora_pdf_pages", translate_args("1-8"));
    } else {
      auto file = jobs::ensure_translation_file(jobs_dir, job_, "file-1", "zh-CN", jobs::machine_store());
      ASSERT_TRUE(file) << file.error();
      rwkv_api::RwkvTranslationRunStartRequest r;
      r.run_id = "run-" + std::to_string(trial);
      r.job_id = job_;
      r.translation_file_id = "tr-file-1-zh-cn";
      for (const auto& e : file->segments) r.source_segment_ids.push_back(e.source_segment_id);
      r.base_url = server_->base_url();
      r.endpoint = "/v1/batch/completions";
      r.timeout_ms = 10'000;
      r.target_lang = "zh-CN";
      r.batch_size = 2;
      run = std::async(std::launch::async, [this, r] {
        auto result =
            rwkv_api::start_rwkv_translation_run(*shell_, shell_->states().get(rwkv_api::kRunRegistryState), r);
        return result ? std::string("ok") : "error: " + result.error();
      });
    }
    // A random moment of the run, counted in its requests rather than in time: after none (its
    // start) up to all four windows of the PDF (its last commit), or in the first half of the
    // text's twenty batches, and a random part of one answer's time further.
    const std::size_t after = random() % (pdf_run ? 5 : 10);
    ASSERT_TRUE(velmora::test::wait_until([&] { return server_->request_count() >= sent_before + after; }, 30s,
                                          std::to_string(after) + " requests of the run"));
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    if (reset) {
      const std::string report = call("clear_velmora_local_data", "{}");
      EXPECT_FALSE(report.starts_with("error")) << report;
      ++resets;
    } else {
      const std::string answer = call("delete_velmora_job", R"({"jobId":")" + job_ + R"("})");
      EXPECT_NE(answer.find(R"("cleanupStatus":"deleted")"), std::string::npos) << answer;
      ++deletes;
    }
    ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
    (void)run.get();
    EXPECT_FALSE(fs::exists(jobs_dir / job_));
    // The job list and the disk agree: every job folder is listed, every listed job has one.
    std::vector<std::string> ids = listed();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), job_), 0);
    std::size_t folders = 0;
    std::error_code ec;
    for (fs::directory_iterator it(jobs_dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || !it->is_directory()) continue;
      ++folders;
      EXPECT_EQ(std::count(ids.begin(), ids.end(), name), 1) << name << " is on disk but not listed";
    }
    EXPECT_EQ(folders, ids.size());
    if (reset) {
      // The reset stops the engine worker for the rest of the process and removes the pack.
      shell_->states().put(managed_pdf2zh::kWorkerState, std::make_shared<managed_pdf2zh::WorkerState>());
      test::lay_out_development_pack(root_ / "XDG_DATA_HOME", root_);
    }
  }
  EXPECT_GE(deletes + resets, kTrialsPerShard);
}

}  // namespace
}  // namespace velmora::pdf_runs
