// Rendering the ready pages of a window, one render job per page, against the raw stand-in worker.
#include <gtest/gtest.h>

#include "managed_pdf2zh/worker_render_pages.h"
#include "pdf_pages/cancel_signal.h"
#include "worker_test_support.h"

namespace velmora::managed_pdf2zh {
namespace {

// The window, the metrics and the list of results live in the fixture, so several render() calls
// in one test act on the same window as it fills up. translate() plays the part of arriving
// translations and render() walks the pages.
class RenderReadyPagesTest : public testing::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    lay_out_raw_worker_pack();
  }

  // Only the run id, the folder and the page list are set again on each call. Pending texts, page
  // units, rendered pages and the job count carry over from the call before.
  std::expected<void, pdf_pages::PdfJobError> render(const std::vector<std::uint32_t>& pages) {
    auto [sender, receiver] = pdf_pages::make_cancel_signal();
    const WorkerLineSink line_sink = [](std::string_view) {};
    const PageResultCallback on_page = [this](const pdf_pages::PdfPageResult& r) { results_.push_back(r.page_number); };
    window_.prepared_run_id = "run-1";
    window_.output_dir = root_ / "chunk-0001";
    window_.pages = pages;
    return render_ready_pages({*app_, line_sink, on_page, receiver}, window_, metrics_);
  }
  // The pending map and its three counters have to move together, because rendering takes the same
  // amounts off again. Bytes cover the id and the text: "p1-a" with "中文" adds 1 unit, 2 characters
  // and 4 + 6 = 10 bytes. Use each id once, as a repeated id would replace the text but be counted
  // twice.
  void translate(const std::string& id, const std::string& text) {
    window_.pending[id] = text;
    metrics_.pending_units += 1;
    metrics_.pending_chars += unicode_chars(text);
    metrics_.pending_bytes += id.size() + text.size();
  }
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per scalar
  // value. "中文" has six bytes, four of them continuations, so the result is 2.
  static std::uint64_t unicode_chars(const std::string& text) {
    std::uint64_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  }

  WindowPages window_;
  EngineQueueMetrics metrics_;
  std::vector<std::uint32_t> results_;
};

TEST_F(RenderReadyPagesTest, RendersReadyPagesOnceAndReleasesTheirTranslations) {
  // Page 2 lists three units and gets only two translations at first, so it has to wait while page
  // 1 is complete.
  window_.page_units = {{1, {"p1-a", "p1-b"}}, {2, {"p2-a", "p2-b", "p2-c"}}};
  translate("p1-a", "中文");
  translate("p1-b", "abc");
  translate("p2-a", "x");
  translate("p2-b", "y");
  // Page 3 has no units at all: ready at once. Page 1 is listed twice.
  ASSERT_TRUE(render({1, 2, 3, 1}).has_value());
  EXPECT_EQ(window_.rendered, (std::set<std::uint32_t>{1, 3}));
  // Results come in the order of the page list, and the second mention of page 1 adds nothing.
  EXPECT_EQ(results_, (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(window_.timer.jobs, 2u);
  // A rendered page gives up its unit list; a waiting page keeps it, since it is still needed to
  // tell when the page is complete.
  EXPECT_FALSE(window_.page_units.contains(1));
  EXPECT_TRUE(window_.page_units.contains(2));
  // What stays are p2-a and p2-b, with one character each, which gives the 2 units and 2
  // characters below.
  EXPECT_EQ(window_.pending.size(), 2u);
  EXPECT_EQ(metrics_.pending_units, 2u);
  EXPECT_EQ(metrics_.pending_chars, 2u);
  // Scalar values, not bytes: two units, "中文" and "abc", five characters.
  EXPECT_EQ(metrics_.peaks.render_payload_peak_units, 2u);
  EXPECT_EQ(metrics_.peaks.render_payload_peak_chars, 5u);
  // Units in flight are back to zero once the jobs are done; only the peaks remember them.
  EXPECT_EQ(metrics_.render_units, 0u);
  EXPECT_EQ(metrics_.peaks.combined_pending_peak_units, 6u);  // four pending plus two in flight

  auto lines = command_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"cmd":"render_pdf_window","id":"wjob-1","outputDir":")" + (root_ / "chunk-0001").string() +
                R"(","pages":[1],"preparedRunId":"run-1","translationsByUnitId":{"p1-a":"中文","p1-b":"abc"}})");
  // The payload size is the command without its cmd and id entries, here 40 bytes less than the
  // whole line. The peak belongs to page 1, as page 3 was sent without any translations.
  EXPECT_EQ(metrics_.peaks.render_payload_peak_bytes,
            lines[0].size() - std::string(R"("cmd":"render_pdf_window","id":"wjob-1",)").size());

  // Nothing ready: no job at all.
  ASSERT_TRUE(render({1, 2, 3}).has_value());
  // Pages 1 and 3 are already rendered and page 2 still lacks p2-c, so the job count stays at 2.
  EXPECT_EQ(window_.timer.jobs, 2u);
  // The third unit arrives: page 2 goes.
  translate("p2-c", "z");
  ASSERT_TRUE(render({1, 2, 3}).has_value());
  EXPECT_TRUE(window_.rendered.contains(2));
  EXPECT_TRUE(window_.pending.empty());
  EXPECT_EQ(metrics_.pending_units, 0u);
  // Zero here shows that rendering subtracts the bytes of id and text just as translate() added
  // them. A mismatch would leave a remainder or wrap the count.
  EXPECT_EQ(metrics_.pending_bytes, 0u);
}

// None of the three pages has units, so all are ready at once. Page 4 renders, page 5 answers with
// an error and page 6 is never tried. The two jobs counted are pages 4 and 5, so a failed job
// counts too, and its units in flight are released all the same.
TEST_F(RenderReadyPagesTest, AFailedPageStopsTheWalk) {
  ::setenv("RAW_WORKER_ANSWERS",
           R"({"render_pdf_window:5": ["{\"id\": \"{id}\", \"event\": \"error\", \"message\": \"page five broke\"}"]})",
           1);
  auto rendered = render({4, 5, 6});
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), pdf_pages::PdfJobError::generation_failed("page five broke"));
  EXPECT_EQ(window_.rendered, (std::set<std::uint32_t>{4}));
  EXPECT_EQ(window_.timer.jobs, 2u);
  EXPECT_EQ(metrics_.render_units, 0u);
}

// Every kind of outcome maps to an error, even Completed, which gets a message of its own. A
// failed job and a failed start keep the worker's message, and the list passed along with them
// leaves no trace in the error.
TEST(ExpectWorkerPageResult, Outcomes) {
  using Kind = WorkerJobOutcome::Kind;
  EXPECT_EQ(expect_worker_page_result({Kind::Cancelled, "", std::nullopt}), pdf_pages::PdfJobError::cancelled());
  EXPECT_EQ(expect_worker_page_result({Kind::Completed, "", std::nullopt}),
            pdf_pages::PdfJobError::generation_failed("PDF worker returned an unexpected completed outcome."));
  for (Kind kind : {Kind::JobFailed, Kind::StartFailed}) {
    EXPECT_EQ(expect_worker_page_result({kind, "why", std::vector<std::string>{"k"}}),
              pdf_pages::PdfJobError::generation_failed("why"));
  }
  // A lost worker reads the same, marked so the run can try the pages again in a fresh one.
  const pdf_pages::PdfJobError lost = expect_worker_page_result({Kind::WorkerFailed, "why", std::nullopt});
  EXPECT_EQ(lost, pdf_pages::PdfJobError::engine_process_lost("why"));
  EXPECT_EQ(pdf_pages::pdf_job_error_message(lost),
            pdf_pages::pdf_job_error_message(pdf_pages::PdfJobError::generation_failed("why")));
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
