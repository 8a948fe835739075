// The whole worker path on this machine: the application starts the carried script on the
// development engine (tools/engine-pack) from a pack laid out by hand, prepares a PDF made here,
// renders its page with translations and reuses the prepared run and the persistent layout cache.
#include <gtest/gtest.h>

#include "managed_pdf2zh/worker_jobs.h"
#include "managed_pdf2zh/worker_lifecycle.h"
#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_state.h"
#include "platform/process.h"
#include "pdf_pages/cancel_signal.h"
#include "worker_test_support.h"

namespace velmora::managed_pdf2zh {
namespace {

using testing::read_text;
using testing::write_text;

// The three inserted texts become the three units the test counts: a title, a paragraph and a bare
// "3" near the foot of the page, which is expected to need no translation. Adding, merging or
// reordering insertions here shifts the indexes and counts checked below. The output path comes in
// as the script's only argument.
constexpr const char* kMakePdf = R"(
import sys, fitz
doc = fitz.open()
page = doc.new_page(width=595, height=842)
page.insert_textbox(fitz.Rect(72, 72, 523, 120), "Safety instructions for the kettle", fontsize=16)
page.insert_textbox(fitz.Rect(72, 140, 523, 260), "Never fill the kettle above the maximum mark and unplug it before cleaning.", fontsize=11)
page.insert_text((290, 800), "3", fontsize=9)
doc.save(sys.argv[1])
)";

class RealWorkerTest : public testing::WorkerTest {
 protected:
  // The base SetUp runs first, since the later steps build on local_dir(), the app and root_ from
  // it. A fatal failure in here makes gtest skip the test body, so the body can take source.pdf
  // for granted.
  void SetUp() override {
    WorkerTest::SetUp();
    lay_out_development_pack();
    job_dir_ = local_dir() / "jobs" / "job-7";
    std::filesystem::create_directories(job_dir_);
    source_ = job_dir_ / "source.pdf";
    process::SpawnOptions options;
    options.program = "/usr/bin/python3";
    options.args = {"-c", kMakePdf, source_.string()};
    auto made = process::run_captured(options, std::chrono::seconds(60));
    // Two kinds of failure meet here: the process could not be run at all, and then made.error()
    // says why, or it ran without succeeding, and then its error output is shown. The pointer-like
    // status is checked before success() is called on it.
    ASSERT_TRUE(made.has_value() && made->status && made->status->success()) << (made ? made->err : made.error());
    // The fingerprint is a fixed word, not a digest of source.pdf. prepare_request() sends the
    // same word as persistentSourceFingerprint, so the job folder and the request agree.
    write_text(job_dir_ / "pdf_source.json", R"({"sourceFingerprint": "sha256:feed"})");
    // Only the path is set here; the folder is not created. The test later expects layout.npz to
    // appear in it.
    cache_dir_ = job_dir_ / "pdf-prepare-cache" / "v1" / "window-1";
  }

  // Each call builds the same request again, so two prepare() calls differ only in what the worker
  // and the disk already hold. The tiers "miss", "memory" and "disk" in the test rest on that: a
  // changed key, page list or fingerprint would make them incomparable.
  json::Value prepare_request() {
    json::Value options{json::Object{}};
    options.set("cleanupScratchDir", true);
    options.set("persistentLayoutCacheDir", cache_dir_.string());
    options.set("persistentLayoutCacheKey", "key-1");
    options.set("persistentSourceFingerprint", "sha256:feed");
    json::Value request{json::Object{}};
    request.set("file", source_.string());
    request.set("outputDir", (job_dir_ / ".tmp" / "pdf-runs" / "r1" / "chunk-0001").string());
    request.set("tmpDir", (root_ / "scratch").string());
    request.set("pages", json::Value(json::Array{json::Value(1)}));
    request.set("langIn", "en");
    request.set("langOut", "zh");
    request.set("thread", 1);
    request.set("cacheKey", "key-1");
    request.set("cacheOwnerKey", "job-7");
    request.set("options", std::move(options));
    return request;
  }
  // Every call gets its own signal pair. The sender stays in scope until the call returns and is
  // never used, so no cancel is requested.
  std::expected<PreparedPdfWindow, WorkerJobOutcome> prepare() {
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    return worker_prepare_pdf_window(
        *app_, prepare_request(), [](std::string_view) {}, receiver);
  }

  std::filesystem::path job_dir_, source_, cache_dir_;
};

// The steps build on each other and can't be reordered: the first prepare finds no cache and fills
// both, the render needs the run id from it, the second prepare needs that run still in memory,
// the third needs it disposed, and the last step needs the layout file on disk with an empty
// worker slot.
TEST_F(RealWorkerTest, APageComesBackTranslatedInItsLayout) {
  auto first = prepare();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->cache_tier, "miss");
  EXPECT_EQ(first->prepared_run.pages, (std::vector<std::uint32_t>{1}));
  ASSERT_EQ(first->units.size(), 3u);
  EXPECT_EQ(first->units[0].source_text, "Safety instructions for the kettle");
  EXPECT_FALSE(first->units[2].requires_translation);  // the page number
  EXPECT_TRUE(std::filesystem::is_regular_file(cache_dir_ / "layout.npz"));
  EXPECT_EQ(first->cached_owner_keys, (std::vector<std::string>{"job-7"}));

  // The texts stand in unit order: title, paragraph, and an empty text for the page number. The
  // assertion on three units above guards texts[i] in the loop, which would otherwise read past
  // the end if a fourth unit turned up.
  const std::vector<std::string> texts = {"水壶安全须知", "切勿将水加到最高刻度以上，清洁前请拔下插头。", ""};
  json::Object translations;
  for (std::size_t i = 0; i < first->units.size(); ++i) {
    translations.insert_or_assign(first->units[i].unit_id, json::Value(texts[i]));
  }
  // This is the same folder as outputDir in prepare_request(); the artifact is expected directly
  // inside it.
  const auto out_dir = job_dir_ / ".tmp" / "pdf-runs" / "r1" / "chunk-0001";
  json::Value render{json::Object{}};
  render.set("preparedRunId", first->prepared_run.prepared_run_id);
  render.set("outputDir", out_dir.string());
  render.set("pages", json::Value(json::Array{json::Value(1)}));
  render.set("translationsByUnitId", json::Value(std::move(translations)));
  std::vector<pdf_pages::PdfPageResult> results;
  auto [sender, receiver] = pdf_pages::make_cancel_signal();
  WorkerJobOutcome done = worker_render_pdf_window(
      *app_, std::move(render), [](std::string_view) {},
      [&](const pdf_pages::PdfPageResult& r) { results.push_back(r); }, receiver);
  ASSERT_EQ(done.kind, WorkerJobOutcome::Kind::Completed) << done.message;
  ASSERT_EQ(results.size(), 1u);
  const pdf_pages::PdfPageResult& page = results[0];
  EXPECT_EQ(page.status.text(), "translated");
  EXPECT_EQ(page.source_unit_count, 3u);
  // The page number counts as translated although its text is empty, so the sum is 3 translated
  // and 0 fallback, not 2 and 1.
  EXPECT_EQ(page.translated_unit_count, 3u);
  EXPECT_EQ(page.fallback_unit_count, 0u);
  ASSERT_TRUE(page.artifact_path.has_value());
  EXPECT_EQ(std::filesystem::path(*page.artifact_path).parent_path(), out_dir);

  // The page's text, read back with the PDF tools: the translations, the kept page number.
  process::SpawnOptions text;
  text.program = "/usr/bin/python3";
  text.set_env = {{"PYTHONIOENCODING", "utf-8"}};
  // Joining the split text removes all white space, so a line wrapped in the middle of a
  // translated sentence can't hide it from the searches below.
  text.args = {"-c", "import sys, fitz; d = fitz.open(sys.argv[1]); print(''.join(d[0].get_text().split()))",
               *page.artifact_path};
  auto extracted = process::run_captured(text, std::chrono::seconds(60));
  ASSERT_TRUE(extracted.has_value());
  EXPECT_NE(extracted->out.find("水壶安全须知"), std::string::npos) << extracted->out << extracted->err;
  EXPECT_NE(extracted->out.find("清洁前请拔下插头"), std::string::npos) << extracted->out;
  EXPECT_EQ(extracted->out.find("kettle"), std::string::npos) << extracted->out;

  // The same window again: served from the worker's memory.
  auto second = prepare();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->cache_tier, "memory");
  EXPECT_EQ(second->prepared_run.prepared_run_id, first->prepared_run.prepared_run_id);
  // A hit in memory does no layout or font work, so the reset of the cache accounts for the whole
  // time.
  EXPECT_EQ(second->timings_ms.total, second->timings_ms.cache_reset);

  // Disposed, it comes from the persistent layout cache.
  worker_dispose_pdf_window(*app_, second->prepared_run.prepared_run_id);
  auto third = prepare();
  ASSERT_TRUE(third.has_value()) << third.error().message;
  EXPECT_EQ(third->cache_tier, "disk");
  // The disk cache holds the layout, not the run: the worker builds a new run with a new id, while
  // its units still compare equal to the first ones.
  EXPECT_NE(third->prepared_run.prepared_run_id, first->prepared_run.prepared_run_id);
  EXPECT_EQ(third->units, first->units);
  // Every request names this folder as tmpDir with cleanupScratchDir set, so after three prepares
  // nothing may be left in it.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "scratch"));

  // A new worker finds the job's layout cache on disk.
  app_->states().get(managed_pdf2zh::kWorkerState).lock_slot().worker().reset();
  // Resetting the slot drops the worker, so this prewarm has to start another one, and that one
  // can't know job-7 from memory.
  ASSERT_TRUE(prewarm_pdf2zh_worker(*app_).has_value());
  EXPECT_EQ(get_pdf2zh_prepare_cache_status(app_->states().get(managed_pdf2zh::kWorkerState)).ready_job_ids,
            (std::vector<std::string>{"job-7"}));
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
