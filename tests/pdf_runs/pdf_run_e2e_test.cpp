// A PDF translated page by page through tools/velmora-invoke, with the development engine of
// tools/engine-pack as the engine worker's engine and the model server stand-ins as providers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pdf_runs/dev_pack.h"
#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/llama_server/llama_server.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "velmora_jobs/import_invoke_support.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/pdf_pages_support.h"
#include "velmora_jobs/store_test_support.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::len;
using jobs::testing_support::request;
using jobs::testing_support::str;

class PdfRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests running side by side apart; the
    // remove_all that follows clears what an earlier process with the same id may have left.
    root_ = fs::temp_directory_path() / ("velmora-pdfrun-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    test::lay_out_development_pack(root_ / "data", root_);
    std::vector<std::string> labels;
    // Every page carries its own number, so extracted text shows which page it came from, and one
    // sentence, so the texts a server receives can be counted as pages.
    for (int i = 1; i <= 5; ++i) labels.push_back("Chapter " + std::to_string(i) + " explains the installation steps.");
    pdf_pages::testing_support::write_labelled_pdf(root_ / "manual.pdf", labels);
    auto imported = invoke(
        root_, request("import_velmora_document_from_path", jobs::testing_support::path_args(root_ / "manual.pdf")));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without an imported
    // job.
    ASSERT_EQ(imported.size(), 1u);
    ASSERT_TRUE(imported[0].ok) << imported[0].err;
    job_ = str(at(*imported[0].ok, {"job", "id"}));
  }
  // gtest calls this even when SetUp or the test stopped at a fatal failure, so the directory goes
  // in those cases too.
  void TearDown() override {
    test::forget_development_pack();
    fs::remove_all(root_);
  }

  // Reads job_ at the moment of the call: a test that imports another PDF has to assign job_
  // before building its arguments.
  json::Object translate_args(std::string selection, std::string base_url, std::string provider) const {
    json::Object a;
    a.emplace("jobId", json::Value(job_));
    a.emplace("pageSelection", json::Value(std::move(selection)));
    a.emplace("targetLang", json::Value("zh-CN"));
    a.emplace("rwkvBaseUrl", json::Value(std::move(base_url)));
    a.emplace("providerId", json::Value(std::move(provider)));
    a.emplace("timeoutMs", json::Value(std::uint64_t{20000}));
    return a;
  }
  // The language has to be the one translate_args sends, because translated pages are kept in a
  // folder per language.
  json::Object export_args(const fs::path& target) const {
    json::Object a;
    a.emplace("jobId", json::Value(job_));
    a.emplace("targetLang", json::Value("zh-CN"));
    a.emplace("targetPath", json::Value(target.string()));
    return a;
  }
  // Follows the order of the answer's pages, which are those with a state so far and not just the
  // selection: a first run over 2-3 gives two entries, while a run over 3-5 after one over 1-2
  // gives five.
  static std::vector<std::string> statuses(const json::Value& state) {
    std::vector<std::string> out;
    for (const json::Value& page : at(state, {"pages"}).as_array()) out.push_back(str(at(page, {"status"})));
    return out;
  }

  // Holds the data directory, the source PDFs and the exports, so that removing it removes
  // everything a test wrote.
  fs::path root_;
  // The job the argument builders name; tests with a PDF of their own replace the id set by SetUp.
  std::string job_;
};

TEST_F(PdfRunEndToEnd, BatchCompletionsStandInTranslatesARangeThenTheRestAndTheExportHoldsIt) {
  auto server = peers::RwkvBatchServer::start().value();
  const fs::path exported = root_ / "out" / "manual.zh.pdf";
  fs::create_directories(exported.parent_path());
  // The range goes first so that the full run meets pages 2 and 3 already translated and pages 1,
  // 4 and 5 untouched.
  auto answers = invoke(
      root_,
      request("translate_velmora_pdf_pages", translate_args("2-3", server->base_url(), "rwkv-lightning-contents")) +
          request("translate_velmora_pdf_pages", translate_args("1-5", server->base_url(), "rwkv-lightning-contents")) +
          request("export_velmora_translated_pdf", export_args(exported)));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_EQ(statuses(*answers[0].ok), (std::vector<std::string>{"translated", "translated"}));
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  EXPECT_EQ(statuses(*answers[1].ok), std::vector<std::string>(5, "translated"));
  ASSERT_TRUE(answers[2].ok) << answers[2].err;
  // The second run sent only the three pages the first left.
  std::size_t texts = 0;
  // Counts texts and not requests, since one request can carry several pages. Two from the first
  // run and three from the second make 5; sending pages 2 and 3 again would make 7.
  for (const auto& r : server->requests()) texts += r.contents.size();
  EXPECT_EQ(texts, 5u);
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(exported), 5);
  // The stand-in's answer replaces the source line: the sentence is there once, inside it.
  const std::string page2 = pdf_pages::testing_support::page_text(exported, 2);
  const std::size_t answer = page2.find("[Chinese] Chapter 2 explains the installation steps.");
  ASSERT_NE(answer, std::string::npos) << page2;
  // "[Chinese] " is 10 characters long, so the sentence inside the answer starts at answer + 10.
  // Finding its first occurrence there shows that no source line comes before it.
  EXPECT_EQ(page2.find("Chapter 2 explains"), answer + 10) << page2;
  // Starting at answer + 11 skips the occurrence just checked, so a hit here would be a second
  // copy, the source line left on the page.
  EXPECT_EQ(page2.find("Chapter 2 explains", answer + 11), std::string::npos) << page2;
}

// The answer holds the "completed" line's details with the time taken and the cache's part; a
// second preparse of the same window finds it cached. Each is journalled after a "started" line,
// and the import before them with the file's size, pages and name.
TEST_F(PdfRunEndToEnd, APreparseAnswersWithWhatItsCompletedLineRecords) {
  json::Object args;
  args.emplace("jobId", json::Value(job_));
  args.emplace("pageSelection", json::Value("2-3"));
  args.emplace("targetLang", json::Value("zh-CN"));
  auto answers =
      invoke(root_, request("preparse_velmora_pdf_pages", args) + request("preparse_velmora_pdf_pages", args));
  ASSERT_EQ(answers.size(), 2u);
  std::vector<json::Value> completed;
  std::ifstream timeline(root_ / "data" / "com.velmora.desktop" / "jobs" / job_ / "diagnostics" / "pdf-timeline.jsonl");
  // The timeline holds one JSON value per line, so each line is parsed by itself, and one that
  // does not parse ends the test.
  for (std::string line; std::getline(timeline, line);) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    // The details are compared as serialized text, so the order of the keys counts as well as
    // their values.
    if (str(at(*v, {"phase"})) == "import") {
      EXPECT_EQ(json::to_string(at(*v, {"details"})), R"({"fileBytes":)" +
                                                          std::to_string(fs::file_size(root_ / "manual.pdf")) +
                                                          R"(,"pageCount":5,"sourceFilename":"manual.pdf"})");
    }
    if (str(at(*v, {"phase"})) != "preparse") continue;
    if (str(at(*v, {"event"})) == "completed") completed.push_back(*v);
    // The selection "2-3" is recorded as the list of its pages, and the provider as "default"
    // because the arguments name none.
    if (str(at(*v, {"event"})) == "started") {
      EXPECT_EQ(json::to_string(at(*v, {"details"})),
                R"({"pages":[2,3],"providerId":"default","selectedPageCount":2})");
    }
  }
  // One line for each of the two requests, in file order, so completed[i] belongs to answers[i]. A
  // missing or empty timeline fails here, as the loop above would not have run.
  ASSERT_EQ(completed.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i].ok) << answers[i].err;
    // A copy, because fields are erased from it before the last comparison.
    json::Value answer = *answers[i].ok;
    EXPECT_EQ(str(at(answer, {"status"})), i == 0 ? "prepared" : "cached");
    EXPECT_EQ(at(answer, {"cacheHit"}).as_bool(), i == 1);
    EXPECT_EQ(json::to_string(at(answer, {"pages"})), "[2,3]");
    EXPECT_EQ(at(answer, {"unitCount"}).as_number().kind, json::Number::Kind::PosInt);
    EXPECT_EQ(at(answer, {"timingsMs"}).as_object().size(), 7u);
    // In the timeline the duration stands beside the details and not inside them, so it is
    // compared on its own and then taken out of the answer.
    EXPECT_EQ(at(answer, {"durationMs"}).as_number().u, at(completed[i], {"durationMs"}).as_number().u);
    answer.as_object().erase("durationMs");
    // The status is checked above and is not among the recorded details. Everything left in the
    // answer, including cacheHit and the timings, must match them exactly.
    answer.as_object().erase("status");
    EXPECT_EQ(json::to_string(answer), json::to_string(at(completed[i], {"details"})));
  }
}

// Two providers finish one job between them, each against its own server, so the second run has to
// build on the pages of the first.
TEST_F(PdfRunEndToEnd, ChatProvidersTranslateEveryPageOfTheirWindows) {
  auto llama = peers::LlamaServer::start().value();
  auto chat = peers::BatchChatServer::start().value();
  auto answers = invoke(
      root_,
      request("translate_velmora_pdf_pages", translate_args("1-2", llama->base_url(), "llama-cpp-chat-completions")) +
          request("translate_velmora_pdf_pages", translate_args("3-5", chat->base_url(), "rwkv-mobile-batch-chat")));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  // Five entries although this run selected three pages: pages 1 and 2, translated through the
  // other provider, are still in the job's state.
  EXPECT_EQ(statuses(*answers[1].ok), std::vector<std::string>(5, "translated"));
  // This provider sends one request per page, two for pages 1-2, whereas the batch chat provider
  // below sends pages 3-5 in a single one.
  EXPECT_EQ(llama->request_count(), 2u);
  EXPECT_EQ(chat->requests_to("/v1/batch/chat").size(), 1u);
}

// With chunks of two pages, the selection 1-4 makes two requests. The first is answered and its
// pages committed, the second meets the fault, so each case must end as failed with exactly pages
// 1 and 2 completed.
TEST_F(PdfRunEndToEnd, ServerFaultsFailTheRunAndKeepTheCommittedPages) {
  peers::RwkvReplyScript ok;
  peers::RwkvReplyScript status500;
  status500.status = 500;
  status500.body = "{\"error\":\"boom\"}";
  peers::RwkvReplyScript malformed;
  // JSON cut off inside an array, so the body cannot be parsed at all.
  malformed.body = "{\"choices\": [";
  peers::RwkvReplyScript fewer;
  // Well-formed JSON, but with no translation for the two texts sent.
  fewer.body = R"({"choices":[]})";
  peers::RwkvReplyScript hang;
  hang.hang = true;
  struct Case {
    const char* name;
    peers::RwkvReplyScript fault;
    // Only the hanging case depends on it: 1500 ms ends that case early, where the usual 20000
    // would keep the test waiting.
    std::uint64_t timeout_ms;
    // A part of the run's error: the HTTP status where the server gave one, otherwise the opening
    // words saying that generating the PDF translation failed.
    std::string error_part;
  } cases[] = {
      {"500", status500, 20000, "500"},
      {"malformed", malformed, 20000, "PDF 译文生成失败："},
      {"fewer translations", fewer, 20000, "PDF 译文生成失败："},
      {"hang past the time-out", hang, 1500, "PDF 译文生成失败："},
  };
  ::setenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that its script starts again from the normal reply.
    auto server = peers::RwkvBatchServer::start().value();
    server->script({ok, c.fault});
    json::Object args = translate_args("1-4", server->base_url(), "rwkv-lightning-contents");
    // translate_args has already set timeoutMs, so the case's value must replace it.
    args.insert_or_assign("timeoutMs", json::Value(c.timeout_ms));
    // Without force, pages 1 and 2 from the previous case would count as done. The run would then
    // send only pages 3 and 4, get the normal first reply, and never reach the fault.
    args.insert_or_assign("force", json::Value(true));
    auto answers = invoke(root_, request("translate_velmora_pdf_pages", std::move(args)));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].err.find(c.error_part), std::string::npos) << answers[0].err;
    const fs::path job_dir = root_ / "data" / "com.velmora.desktop" / "jobs" / job_;
    std::ifstream run_file(job_dir / "pdf_run.zh-CN.json");
    std::string run((std::istreambuf_iterator<char>(run_file)), {});
    EXPECT_NE(run.find("\"state\": \"failed\""), std::string::npos) << run;
    // Matches the indented layout of the record, closing bracket included, so a page 3 or 4 in the
    // list would fail the check.
    EXPECT_NE(run.find("\"completedPages\": [\n    1,\n    2\n  ]"), std::string::npos) << run;
    std::ifstream pages_file(job_dir / "pdf_pages.zh-CN.json");
    std::string pages((std::istreambuf_iterator<char>(pages_file)), {});
    EXPECT_TRUE(fs::exists(job_dir / "translated-pages" / "zh-CN" / "page-0001.pdf"));
    EXPECT_TRUE(fs::exists(job_dir / "translated-pages" / "zh-CN" / "page-0002.pdf"));
    server->stop();
  }
  ::unsetenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE");
}

// The engine's process dies on one page of a window, as a crash of a native library would end
// it: that page alone fails, saying why, and the others of the window and the run are translated.
TEST_F(PdfRunEndToEnd, AWorkerThatCrashesOnOnePageCostsOnlyThatPage) {
  // Takes the place of the pack laid out by SetUp; the job imported there stays. The last two
  // arguments name the page and what happens on it.
  test::lay_out_faulty_development_pack(root_ / "data", root_, 2, "crash");
  ::setenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "4", 1);
  auto server = peers::RwkvBatchServer::start().value();
  const fs::path exported = root_ / "manual.zh.pdf";
  // Chunks of four split the run into pages 1-4 and page 5, so the crash on page 2 has three
  // neighbours in its window and another window after it.
  auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                       translate_args("1-5", server->base_url(), "rwkv-lightning-contents")) +
                                   request("export_velmora_translated_pdf", export_args(exported)));
  ::unsetenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE");
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  // One failed page does not fail the run: the answer is a success, and the failure shows only in
  // that page's status.
  EXPECT_EQ(statuses(*answers[0].ok),
            (std::vector<std::string>{"translated", "failed", "translated", "translated", "translated"}));
  // All five pages are in the answer, so index 1 is page 2.
  const json::Value& failed = at(*answers[0].ok, {"pages"}).as_array()[1];
  // The text says that page 2 failed and keeps its original, because the worker process exited
  // unexpectedly.
  EXPECT_EQ(str(at(failed, {"error"})), "第 2 页处理出错，页面保留原文：worker 进程意外退出。");
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  EXPECT_NE(pdf_pages::testing_support::page_text(exported, 3).find("[Chinese] Chapter 3"), std::string::npos);
  EXPECT_NE(pdf_pages::testing_support::page_text(exported, 2).find("Chapter 2 explains"), std::string::npos);
}

// Translated, then translated again with force while the service answers 500: the pages keep
// their earlier files, say so, and the export still shows them. The forced run used to delete
// the files before it started, and the export quietly took the source pages.
TEST_F(PdfRunEndToEnd, AForcedRetranslationThatFailsKeepsTheEarlierPages) {
  auto server = peers::RwkvBatchServer::start().value();
  auto first = invoke(root_, request("translate_velmora_pdf_pages",
                                     translate_args("1-5", server->base_url(), "rwkv-lightning-contents")));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].ok) << first[0].err;
  const fs::path pages_dir = root_ / "data" / "com.velmora.desktop" / "jobs" / job_ / "translated-pages" / "zh-CN";
  // Read before the forced run, so that the later comparison covers the whole content of the files
  // and not just their presence.
  const std::string page2 = jobs::testing_support::read_file(pages_dir / "page-0002.pdf");
  const std::string page3 = jobs::testing_support::read_file(pages_dir / "page-0003.pdf");

  peers::RwkvReplyScript status500;
  status500.status = 500;
  status500.body = "{\"error\":\"boom\"}";
  // Set only now, since the first run needs normal answers to produce the files that must survive.
  server->set_default(status500);
  json::Object again = translate_args("2-3", server->base_url(), "rwkv-lightning-contents");
  // Pages 2 and 3 are already translated; without force the run would send nothing for them and
  // never meet the 500.
  again.insert_or_assign("force", json::Value(true));
  const fs::path exported = root_ / "out" / "manual.zh.pdf";
  // The status and the export are asked for in the same invoke, after the run that fails, and both
  // still have to be answered.
  auto answers = invoke(root_, request("translate_velmora_pdf_pages", std::move(again)) +
                                   request("get_velmora_pdf_page_status",
                                           [&] {
                                             json::Object a;
                                             a.emplace("jobId", json::Value(job_));
                                             a.emplace("targetLang", json::Value("zh-CN"));
                                             return a;
                                           }()) +
                                   request("export_velmora_translated_pdf", export_args(exported)));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[0].err.find("500"), std::string::npos) << answers[0].err;
  EXPECT_EQ(jobs::testing_support::read_file(pages_dir / "page-0002.pdf"), page2);
  EXPECT_EQ(jobs::testing_support::read_file(pages_dir / "page-0003.pdf"), page3);
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  for (const json::Value& page : at(*answers[1].ok, {"pages"}).as_array()) {
    const std::uint64_t n = at(page, {"pageNumber"}).as_number().u;
    SCOPED_TRACE(n);
    // The || binds tighter than the conditional, so both retried pages expect "failed". That
    // status describes the last attempt only: the page still has a translatedPdfPath, checked next
    // for every page.
    EXPECT_EQ(str(at(page, {"status"})), n == 2 || n == 3 ? "failed" : "translated");
    EXPECT_TRUE(at(page, {"translatedPdfPath"}).is_string());
    if (n == 2 || n == 3) {
      const std::string error = str(at(page, {"error"}));
      EXPECT_NE(error.find(pdf_pages::kKeptEarlierPageText), std::string::npos) << error;
    }
  }
  ASSERT_TRUE(answers[2].ok) << answers[2].err;
  // Page 3 has the status "failed" by now, yet the export takes its earlier translated file and
  // not the source page.
  EXPECT_NE(pdf_pages::testing_support::page_text(exported, 3).find("[Chinese] Chapter 3"), std::string::npos);
}

// Nothing translated: a scan (pages that are only an image), and a page whose text lies only
// inside a form XObject, which the engine reads but cannot take out. Neither the run nor the
// export may say otherwise (they used to end "completed" and "翻译后 PDF 已导出。").
// The engine's page file names a link's target page by its index; the export points it at
// that page, which every viewer follows.
TEST_F(PdfRunEndToEnd, ALinkToAnotherPageLeadsThereInTheExport) {
  // Both content streams end in a newline, counted in their /Length, so that endstream starts on a
  // line of its own.
  const std::string first = "BT /F1 14 Tf 72 700 Td (See the second chapter for the installation steps.) Tj ET\n";
  const std::string second = "BT /F1 14 Tf 72 700 Td (The second chapter explains the installation steps.) Tj ET\n";
  // An object's number is its place in this list counted from 1, and the references rely on it: 3
  // is the font, 4 and 6 the pages, 5 and 7 their contents, 8 the link. The link sits on the first
  // page and its /Dest names object 6, the second page.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R 6 0 R] /Count 2 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R "
      "/Annots [8 0 R] >>",
      "<< /Length " + std::to_string(first.size()) + " >>\nstream\n" + first + "endstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 7 0 R >>",
      "<< /Length " + std::to_string(second.size()) + " >>\nstream\n" + second + "endstream",
      "<< /Type /Annot /Subtype /Link /Rect [72 695 300 715] /Border [0 0 0] /Dest [6 0 R /XYZ 0 792 null] >>"};
  const fs::path pdf = root_ / "linked.pdf";
  pdf_pages::testing_support::write_bytes(pdf, pdf_pages::testing_support::pdf_from_objects(objects));
  auto imported = invoke(root_, request("import_velmora_document_from_path", jobs::testing_support::path_args(pdf)));
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_TRUE(imported[0].ok) << imported[0].err;
  // From here the argument builders name the linked PDF's job and not the one from SetUp.
  job_ = str(at(*imported[0].ok, {"job", "id"}));
  auto server = peers::RwkvBatchServer::start().value();
  const fs::path exported = root_ / "out" / "linked.zh.pdf";
  auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                       translate_args("1-2", server->base_url(), "rwkv-lightning-contents")) +
                                   request("export_velmora_translated_pdf", export_args(exported)));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_EQ(statuses(*answers[0].ok), (std::vector<std::string>{"translated", "translated"}));
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  // Each page's links as "page: target page" (from 0), as a viewer that reads only page
  // objects in destinations finds them.
  const std::string links = pdf_pages::testing_support::command_output(
      "/usr/bin/python3 -c \"import fitz, sys\nd = fitz.open(sys.argv[1])\n"
      "for p in d:\n    for l in p.get_links(): print('%d: %s' % (p.number, l.get('page')))\" '" +
      exported.string() + "' 2>&1");
  // The whole output is compared: one link, on page index 0, leading to page index 1. Standard
  // error is joined to it, so a failure of the Python script appears in the mismatch.
  EXPECT_EQ(links, "0: 1\n");
}

// Both cases build a one-page PDF with the same numbering: 1 the catalog, 2 the page tree, 3 the
// XObject, 4 the page, 5 its contents. In both the run must fail while the export succeeds with a
// message of its own.
TEST_F(PdfRunEndToEnd, PdfsWithNothingTranslatedAreReportedAsSuch) {
  // Two by two grey samples of 8 bits are 4 bytes, which is the /Length. None of them is zero,
  // which would end the string literal early.
  const std::string image =
      "<< /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
      "/Length 4 >>\nstream\n\x10\x80\x80\x10\nendstream";
  // The form brings its own font resources, as the page it is drawn on has none. Its /Length is
  // the size of this text, without the newline put before endstream.
  const std::string form_text = "BT /F1 14 Tf 20 300 Td (This sentence lives inside a form XObject only.) Tj ET";
  const std::string form =
      "<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 << "
      "/Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length " +
      std::to_string(form_text.size()) + " >>\nstream\n" + form_text + "\nendstream";
  // Returns objects 4 and 5 in that order. The name must be the one the content draws with Do,
  // since it becomes the key under which the page's resources list object 3.
  auto page_file = [](const std::string& name, const std::string& content) {
    return std::vector<std::string>{
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /XObject << /" + name +
            " 3 0 R >> >> /Contents 5 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"};
  };
  struct Case {
    const char* name;
    std::string xobject;
    std::vector<std::string> page;
    // The whole error, which separates text that could not be translated from a page that had
    // nothing to translate.
    std::string run_error;
    // What a successful export says: either no page is translated yet, or there was no text to
    // translate; in both cases that the PDF equals the source.
    std::string export_message;
  } cases[] = {
      // (a page with text is never one with nothing to translate: it failed, with its cause)
      {"text inside a form XObject", form, page_file("Fx1", "q /Fx1 Do Q\n"),
       "所选页面没有任何文本被译出（文字无法从页面取出，或译文无法使用），页面保留原文。",
       "还没有已翻译的页面，导出的 PDF 与原文相同。"},
      {"images only", image, page_file("Im1", "q 400 0 0 600 100 100 cm /Im1 Do Q\n"),
       "所选页面没有需要翻译的文本（只有图像、代码，或无法提取的文字），没有生成译文。",
       "页面没有需要翻译的文本（只有图像、代码，或无法提取的文字），导出的 PDF 与原文相同。"},
  };
  // Shared by both cases, so that the requests of the whole loop can be counted after it.
  auto server = peers::RwkvBatchServer::start().value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [4 0 R] /Count 1 >>", c.xobject, c.page[0], c.page[1]};
    const fs::path pdf = root_ / (std::string(c.name) + ".pdf");
    pdf_pages::testing_support::write_bytes(pdf, pdf_pages::testing_support::pdf_from_objects(objects));
    auto imported = invoke(root_, request("import_velmora_document_from_path", jobs::testing_support::path_args(pdf)));
    ASSERT_EQ(imported.size(), 1u);
    ASSERT_TRUE(imported[0].ok) << imported[0].err;
    // After the loop job_ still names the images-only PDF, and the repeated run below depends on
    // that.
    job_ = str(at(*imported[0].ok, {"job", "id"}));

    const fs::path exported = root_ / "out" / (std::string(c.name) + ".zh.pdf");
    auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                         translate_args("1", server->base_url(), "rwkv-lightning-contents")) +
                                     request("export_velmora_translated_pdf", export_args(exported)));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].err, c.run_error);
    const fs::path job_dir = root_ / "data" / "com.velmora.desktop" / "jobs" / job_;
    std::ifstream run_file(job_dir / "pdf_run.zh-CN.json");
    std::string run((std::istreambuf_iterator<char>(run_file)), {});
    EXPECT_NE(run.find("\"state\": \"failed\""), std::string::npos) << run;
    // The export is answered normally even though the run before it failed; only its message tells
    // that nothing in it is translated.
    ASSERT_TRUE(answers[1].ok) << answers[1].err;
    EXPECT_EQ(str(at(*answers[1].ok, {"message"})), c.export_message);
  }
  // Only the form's text reached the service (the engine finds it unreachable when it sets the page); a
  // run over the scan (the last job) again, which finds its page done, says the same as the first.
  EXPECT_EQ(server->request_count(), 1u);
  auto again = invoke(root_, request("translate_velmora_pdf_pages",
                                     translate_args("1", server->base_url(), "rwkv-lightning-contents")));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].err, cases[1].run_error);
}

}  // namespace
}  // namespace velmora::pdf_runs
