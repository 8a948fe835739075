#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pdf_pages_job_support.h"
#include "pdf_pages/pdf_export.h"
#include "pdf_pages/artifact_migration.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/page_artifacts.h"
#include "pdf_pages/repair.h"
#include "pdf_pages/snapshot.h"
#include "platform/pdf_objects.h"
#include "shared/wait_for.h"
#include "shared/test_environment.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using jobs::testing_support::read_file;
using jobs::testing_support::write_file;

// A one-page PDF of exactly `size` bytes (a comment pads it).
std::string pdf_of_size(std::size_t size) {
  // The padding also lengthens the offsets the file ends with, so settle it in a few rounds.
  std::size_t padding = size - make_pdf_bytes(1, 0).size() - 2;
  std::string bytes = make_pdf_bytes(1, padding);
  for (int round = 0; round < 4 && bytes.size() != size; ++round) {
    padding = padding + size - bytes.size();
    bytes = make_pdf_bytes(1, padding);
  }
  return bytes;
}

// A stream object of `data` with `entries` in its dictionary.
std::string stream_object(const std::string& entries, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + " " + entries + " >>\nstream\n" + data + "\nendstream";
}

// A one-page PDF whose page has the resources `resources` (the dictionary's inside) and whose
// objects from 5 on are `objects`.
std::string page_with(const std::string& resources, const std::vector<std::string>& objects) {
  std::vector<std::string> all = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << " + resources + " >> /Contents 4 0 R >>",
      stream_object("", "0 0 1 rg 72 72 200 100 re f")};
  all.insert(all.end(), objects.begin(), objects.end());
  return pdf_from_objects(all);
}

// A font named `name` on the page, its program (object 7) of `data` stored as `program`
// ("/FontFile2", "/FontFile3"...) with `entries`.
std::string page_with_font(const std::string& name, const std::string& program, const std::string& entries,
                           const std::string& data) {
  return page_with(
      "/Font << /F1 5 0 R >>",
      {"<< /Type /Font /Subtype /TrueType /BaseFont " + name + " /FontDescriptor 6 0 R >>",
       "<< /Type /FontDescriptor /FontName " + name + " " + program + " 7 0 R >>", stream_object(entries, data)});
}

TEST(SettledStreamBytesTest, WhatARewriteKeepsAsItIs) {
  const std::string a(1000, 'a'), b(1000, 'b');
  const std::string flate = "/Filter /FlateDecode";
  const std::string image =
      "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray ";
  struct Case {
    const char* name;
    std::string pdf;
    std::uint64_t settled;
  };
  const std::vector<Case> cases = {
      {"a compressed image", page_with("/XObject << /I0 5 0 R >>", {stream_object(image + flate, a)}), 1000},
      {"an image stored as it is", page_with("/XObject << /I0 5 0 R >>", {stream_object(image, a)}), 0},
      {"two equal images, once",
       page_with("/XObject << /I0 5 0 R /I1 6 0 R >>",
                 {stream_object(image + flate, a), stream_object(image + flate, a)}),
       1000},
      {"two images of one length",
       page_with("/XObject << /I0 5 0 R /I1 6 0 R >>",
                 {stream_object(image + flate, a), stream_object(image + flate, b)}),
       2000},
      {"a stream nothing uses", page_with("", {stream_object(image + flate, a)}), 0},
      {"a whole TrueType font", page_with_font("/Name", "/FontFile2", flate, a), 0},
      {"a TrueType subset", page_with_font("/ABCDEF+Name", "/FontFile2", flate, a), 1000},
      {"a whole OpenType font", page_with_font("/Name", "/FontFile3", "/Subtype /OpenType " + flate, a), 0},
      {"a whole CFF font", page_with_font("/Name", "/FontFile3", "/Subtype /Type1C " + flate, a), 1000},
      {"a whole Type 1 font", page_with_font("/Name", "/FontFile", "/Length1 10 /Length2 990 /Length3 0 " + flate, a),
       1000},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / ("settled-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "page.pdf";
    write_file(file, c.pdf);
    auto settled = pdf_objects::settled_stream_bytes(file);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(*settled, c.settled);
  }
  write_file(dir / "page.pdf", "not a PDF");
  EXPECT_FALSE(pdf_objects::settled_stream_bytes(dir / "page.pdf"));
  fs::remove_all(dir);
}

class PageCompressionTest : public PdfJobTest {
 protected:
  void SetUp() override {
    PdfJobTest::SetUp();
    app_->settings().unset("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION");
    import_pdf(3);
  }
  void TearDown() override {
    EXPECT_TRUE(wait_for_page_compressions(60s));
    set_pack_interpreter_locator(nullptr);
    PdfJobTest::TearDown();
  }
  void use_interpreter(const fs::path& interpreter) {
    set_pack_interpreter_locator([interpreter](const commands::AppHandle&) { return std::optional(interpreter); });
  }
  // A stand-in for the pack's interpreter, in Python: it notes its start in "starts", then runs
  // `body` (a function body of `src` and `out`, the page's paths) for each page it is sent and
  // answers what the body returns, or that it went well.
  fs::path fake_interpreter(const std::string& body) {
    fs::path path = root_ / ("fake-python-" + std::to_string(++fakes_));
    write_file(path,
               "#!/usr/bin/python3\nimport json, os, shutil, sys, time\n"
               "open('" +
                   (root_ / "starts").string() +
                   "', 'a').write('start\\n')\n"
                   "def page(src, out):\n    " +
                   body +
                   "\n"
                   "for line in sys.stdin.buffer:\n"
                   "    src, out = (os.fsdecode(bytes.fromhex(p.decode())) for p in line.split())\n"
                   "    print(json.dumps(page(src, out) or {'ok': True}), flush=True)\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // How many interpreters the stand-ins started.
  std::size_t starts() {
    const std::string text = fs::exists(root_ / "starts") ? read_file(root_ / "starts") : "";
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  fs::path page_file(std::uint32_t page, std::string lang = "zh-CN") {
    return dir_ / translated_page_rel_path(LangKey(lang), page);
  }
  void commit_fast(std::uint32_t page, const std::string& bytes, std::string lang = "zh-CN",
                   std::optional<std::string> run = std::nullopt) {
    write_file(page_file(page, lang), bytes);
    PdfPageTranslationState state = load_state(3, lang);
    PdfPageTranslation record = translated_record(page, std::nullopt, lang);
    record.last_run_id = run;
    record.artifact_bytes = bytes.size();
    state.pages.push_back(record);
    std::sort(state.pages.begin(), state.pages.end(),
              [](const auto& a, const auto& b) { return a.page_number < b.page_number; });
    ASSERT_TRUE(save_pdf_page_state(dir_, LangKey(state.target_lang), state, platform::process_environment()));
  }
  void run_now(std::optional<std::string> run_id = std::nullopt, std::string lang = "zh-CN",
               CompressionEnvironment env = {}) {
    compress_page_artifacts(app(), job_id_, lang, 3, std::move(run_id), std::move(env));
    ASSERT_TRUE(wait_for_page_compressions(60s));
  }
  std::vector<std::string> timeline_events() {
    std::vector<std::string> events;
    std::ifstream in(dir_ / "diagnostics" / "pdf-timeline.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (!v || !v->find("phase") || v->find("phase")->as_string() != "artifact-compression") continue;
      events.push_back(v->find("event")->as_string());
    }
    return events;
  }
  // A copy of the stored record of `page`.
  PdfPageTranslation record(std::uint32_t page, std::string lang = "zh-CN") {
    PdfPageTranslationState state = load_state(3, lang);
    const PdfPageTranslation* found = find_page(state, page);
    EXPECT_NE(found, nullptr);
    return found ? *found : PdfPageTranslation{};
  }
  int fakes_ = 0;
};

TEST(PageCompressionSwitchTest, OffOnlyForTheSwitchWords) {
  velmora::test::TestEnvironment env;
  struct Case {
    const char* value;
    bool on;
  };
  for (Case c : {Case{nullptr, true}, Case{"", false}, Case{"  OFF ", false}, Case{"Fast", false}, Case{"0", false},
                 Case{"none", false}, Case{"FALSE", false}, Case{" No", false}, Case{"1", true}, Case{"yes", true},
                 Case{"on", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) env.set("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", c.value);
    else env.unset("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION");
    EXPECT_EQ(page_artifact_compression_enabled(env), c.on);
  }
}

TEST(PageCompressionCandidatesTest, EligibilityAndTheRunFilter) {
  auto page = [](std::uint32_t n, std::string status, std::optional<std::string> label, std::optional<std::string> run,
                 bool path = true) {
    PdfPageTranslation p;
    p.page_number = n;
    p.status = Recorded<PageStatus>::from_text(status);
    if (path) p.translated_pdf_path = "translated-pages/zh-CN/page-000" + std::to_string(n) + ".pdf";
    if (label) p.artifact_compression = Recorded<ArtifactCompression>::from_text(*label);
    p.last_run_id = std::move(run);
    return p;
  };
  std::vector<PdfPageTranslation> pages = {
      page(1, "translated", "fast", "run-a"),    page(2, "translated", "compressed", "run-a"),
      page(3, "translated", "skipped", "run-a"), page(4, "translated", std::nullopt, "run-b"),
      page(5, "failed", "fast", "run-a"),        page(6, "translated", "fast", "run-a", false),
  };
  pages[0].artifact_compression_error = "earlier failure";
  auto numbers = [](const std::vector<CompressionCandidate>& c) {
    std::vector<std::uint32_t> out;
    for (const auto& x : c) out.push_back(x.page_number);
    return out;
  };
  // A page that failed once is not tried again.
  EXPECT_EQ(numbers(compression_candidates(pages, std::nullopt)), (std::vector<std::uint32_t>{4}));
  EXPECT_TRUE(compression_candidates(pages, std::string("run-a")).empty());
  pages[0].artifact_compression_error.reset();
  EXPECT_EQ(numbers(compression_candidates(pages, std::nullopt)), (std::vector<std::uint32_t>{1, 4}));
  // Nothing can be saved on a file no larger than the saving asked for.
  for (std::uint64_t bytes : {std::uint64_t{1}, kCompressionMinimumSaving}) {
    pages[3].artifact_bytes = bytes;
    EXPECT_EQ(numbers(compression_candidates(pages, std::nullopt)), (std::vector<std::uint32_t>{1}));
  }
  pages[3].artifact_bytes = kCompressionMinimumSaving + 1;
  EXPECT_EQ(numbers(compression_candidates(pages, std::nullopt)), (std::vector<std::uint32_t>{1, 4}));
  EXPECT_EQ(numbers(compression_candidates(pages, std::string("run-a"))), (std::vector<std::uint32_t>{1}));
  // A page committed again (new artefact version) is no longer the candidate's.
  CompressionCandidate c = compression_candidates(pages, std::nullopt)[0];
  EXPECT_NE(find_current_compression_page(pages, std::nullopt, c), nullptr);
  pages[0].artifact_version = "1800000000000";
  EXPECT_EQ(find_current_compression_page(pages, std::nullopt, c), nullptr);
}

TEST_F(PageCompressionTest, TheCarriedScriptShrinksAPageAndKeepsItsText) {
  use_interpreter("/usr/bin/python3");
  // A large comment that a rewrite drops, and a small page that cannot get 64 KiB smaller.
  commit_fast(1, make_pdf_bytes(1, 300'000));
  commit_fast(2, make_pdf_bytes(1, 0));
  run_now();
  PdfPageTranslationState state = load_state(3);
  const PdfPageTranslation* big = find_page(state, 1);
  EXPECT_EQ(big->artifact_compression, pdf_pages::ArtifactCompression::Compressed)
      << big->artifact_compression_error.value_or("");
  EXPECT_EQ(big->artifact_bytes, fs::file_size(page_file(1)));
  EXPECT_LT(fs::file_size(page_file(1)), 100'000u);
  EXPECT_NE(big->artifact_version, "1700000000000");
  EXPECT_EQ(page_text(page_file(1), 1), "Page 1");
  // A page no larger than the minimum saving is not tried: its record stays as it was.
  const PdfPageTranslation* small = find_page(state, 2);
  EXPECT_EQ(small->artifact_compression, pdf_pages::ArtifactCompression::Fast);
  EXPECT_EQ(small->artifact_bytes, make_pdf_bytes(1, 0).size());
  EXPECT_EQ(timeline_events(), (std::vector<std::string>{"started", "page.started", "page.completed", "completed"}));
  // Nothing is left beside the pages, and nothing is a candidate any more.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(page_file(1).parent_path())) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_TRUE(compression_candidates(state.pages, std::nullopt).empty());
}

TEST_F(PageCompressionTest, SizeRuleAtTheBoundary) {
  fs::path smaller = root_ / "smaller.pdf";
  fs::path boundary = root_ / "boundary.pdf";
  write_file(smaller, pdf_of_size(134'463));
  write_file(boundary, pdf_of_size(134'464));
  write_file(root_ / "which", smaller.string());
  use_interpreter(fake_interpreter("shutil.copy(open('" + (root_ / "which").string() + "').read(), out)"));
  commit_fast(1, pdf_of_size(200'000));
  run_now();
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(fs::file_size(page_file(1)), 134'463u);

  write_file(root_ / "which", boundary.string());
  commit_fast(2, pdf_of_size(200'000));
  run_now();
  const PdfPageTranslation stored = record(2);
  const PdfPageTranslation* page = &stored;
  EXPECT_EQ(page->artifact_compression, pdf_pages::ArtifactCompression::Skipped);
  EXPECT_EQ(page->artifact_bytes, 200'000u);
  EXPECT_EQ(fs::file_size(page_file(2)), 200'000u);
}

// One interpreter serves the pass, and only pages whose file holds something a rewrite can
// shrink by the minimum saving are sent to it: a page made of compressed streams (the source's
// fonts, its images) is labelled skipped without trying.
TEST_F(PageCompressionTest, OneInterpreterAPassAndOnlyForPagesThatCanShrink) {
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("shutil.copy('" + small.string() + "', out)"));
  std::string noise(150'000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919u) >> 3);
  const std::string settled = page_with_font("/Name", "/FontFile", "/Filter /FlateDecode", noise);
  commit_fast(1, settled);
  commit_fast(2, pdf_of_size(200'000));
  commit_fast(3, pdf_of_size(200'000));
  run_now();
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Skipped);
  EXPECT_EQ(record(1).artifact_bytes, settled.size());
  EXPECT_EQ(read_file(page_file(1)), settled);
  EXPECT_EQ(record(2).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(record(3).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(timeline_events(),
            (std::vector<std::string>{"started", "page.started", "page.skipped", "page.started", "page.completed",
                                      "page.started", "page.completed", "completed"}));
  // A pass with nothing to send starts no interpreter.
  commit_fast(1, settled, "en");
  run_now(std::nullopt, "en");
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(record(1, "en").artifact_compression, pdf_pages::ArtifactCompression::Skipped);
}

// A failure is recorded once: the page keeps its whole file, and later passes (every start)
// leave it alone instead of rewriting its record each time.
TEST_F(PageCompressionTest, FailuresAreRecordedOnceAndNotRetried) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
  };
  const fs::path two_pages = root_ / "two-pages.pdf";
  write_file(two_pages, make_pdf_bytes(2, 0));
  std::vector<Case> cases = {
      {"error answered", "return {'error': '  font trouble '}", "PyMuPDF 压缩失败: font trouble"},
      {"error text at its end", "sys.stderr.write(' no fitz here \\n'); sys.exit(3)", "PyMuPDF 压缩失败: no fitz here"},
      {"only standard output", "print('printed only'); sys.exit(1)", "PyMuPDF 压缩失败: printed only"},
      {"two pages written", "shutil.copy('" + two_pages.string() + "', out)", "压缩后的 PDF 页无法通过单页校验。"},
  };
  // The job has three pages: the fourth case takes another language.
  std::uint32_t page_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lang = page_number < 3 ? "zh-CN" : "en";
    const std::uint32_t page = page_number++ % 3 + 1;
    commit_fast(page, pdf_of_size(200'000), lang);
    use_interpreter(fake_interpreter(c.body));
    run_now(std::nullopt, lang);
    const PdfPageTranslation stored = record(page, lang);
    EXPECT_EQ(stored.artifact_compression, pdf_pages::ArtifactCompression::Fast);
    EXPECT_EQ(stored.artifact_compression_error, c.message);
    EXPECT_EQ(fs::file_size(page_file(page, lang)), 200'000u);
  }
  const std::string state_before = read_file(dir_ / "pdf_pages.zh-CN.json");
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("shutil.copy('" + small.string() + "', out)"));
  run_now();
  EXPECT_EQ(read_file(dir_ / "pdf_pages.zh-CN.json"), state_before);
  EXPECT_EQ(fs::file_size(page_file(1)), 200'000u);

  use_interpreter(root_ / "no-such-python");
  compress_page_artifacts(app(), job_id_, "zh-CN", 3, std::nullopt);
  EXPECT_FALSE(page_compression_running(page_compression_key(job_id_, LangKey("zh-CN"))));
}

TEST_F(PageCompressionTest, OneWorkerPerLanguageAndARecommitWins) {
  // The stand-in notes its arguments, waits for a go file, then writes a small one-page output.
  fs::path go = root_ / "go";
  fs::path started = root_ / "started";
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("open('" + started.string() +
                                   "', 'a').write(src + '\\n')\n    while not os.path.exists('" + go.string() +
                                   "'): time.sleep(0.02)\n    shutil.copy('" + small.string() + "', out)"));
  commit_fast(1, pdf_of_size(200'000));
  commit_fast(1, pdf_of_size(200'000), "en");
  compress_page_artifacts(app(), job_id_, "zh-CN", 3, std::nullopt);
  compress_page_artifacts(app(), job_id_, "zh-CN", 3, std::nullopt);
  compress_page_artifacts(app(), job_id_, "en", 3, std::nullopt);
  EXPECT_TRUE(page_compression_running(page_compression_key(job_id_, LangKey("zh-CN"))));
  EXPECT_TRUE(page_compression_running(page_compression_key(job_id_, LangKey("en"))));
  // While it is busy with zh-CN, page 1 is committed anew.
  ASSERT_TRUE(velmora::test::wait_until(
      [&] { return fs::exists(started) && read_file(started).find("zh-CN") != std::string::npos; }, 30s,
      "the zh-CN worker started"));
  {
    auto lock = lock_page_state(jobs::app_store(app()).tables, dir_, LangKey("zh-CN"));
    write_file(page_file(1), pdf_of_size(150'000));
    PdfPageTranslationState state = load_state(3);
    find_page(state, 1)->artifact_version = "1800000000000";
    ASSERT_TRUE(save_pdf_page_state(dir_, LangKey(state.target_lang), state, platform::process_environment()));
  }
  write_file(go, "");
  ASSERT_TRUE(wait_for_page_compressions(60s));
  const PdfPageTranslation stored = record(1);
  const PdfPageTranslation* page = &stored;
  EXPECT_EQ(page->artifact_compression, pdf_pages::ArtifactCompression::Fast);
  EXPECT_FALSE(page->artifact_compression_error);
  EXPECT_EQ(fs::file_size(page_file(1)), 150'000u);
  EXPECT_EQ(record(1, "en").artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(page_file(1).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "the output of the stale attempt is gone";
}

// A read while the job's pages are recompressed repaired the job at every poll (each swap
// changes its files); it repairs once the pass has ended.
TEST_F(PageCompressionTest, ReadsDuringAPassRepairNothing) {
  fs::path go = root_ / "go";
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("while not os.path.exists('" + go.string() +
                                   "'): time.sleep(0.02)\n    shutil.copy('" + small.string() + "', out)"));
  commit_fast(1, pdf_of_size(200'000));
  compress_page_artifacts(app(), job_id_, "zh-CN", 3, std::nullopt);
  ASSERT_TRUE(page_compression_running(page_compression_key(job_id_, LangKey("zh-CN"))));
  PdfTranslationCancelState slot("session-7-1700000000000");
  // What a repair would write back: the source record, when it is missing.
  fs::remove(dir_ / "pdf_source.json");
  auto during = get_velmora_pdf_snapshot(app(), slot, job_id_, std::string("zh-CN"));
  ASSERT_TRUE(during) << during.error();
  EXPECT_FALSE(fs::exists(dir_ / "pdf_source.json"));
  write_file(go, "");
  ASSERT_TRUE(wait_for_page_compressions(60s));
  auto after = get_velmora_pdf_snapshot(app(), slot, job_id_, std::string("zh-CN"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(fs::exists(dir_ / "pdf_source.json"));
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
}

// The exit stops a pass after the page it is on and returns once its thread is joined: nothing
// of it runs on into the exit.
TEST_F(PageCompressionTest, StoppingEndsThePassAfterItsPageAndJoinsIt) {
  fs::path go = root_ / "go";
  fs::path started = root_ / "started";
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("open('" + started.string() +
                                   "', 'a').write(out + '\\n')\n    while not os.path.exists('" + go.string() +
                                   "'): time.sleep(0.02)\n    shutil.copy('" + small.string() + "', out)"));
  for (std::uint32_t page : {1u, 2u, 3u}) commit_fast(page, pdf_of_size(200'000));
  compress_page_artifacts(app(), job_id_, "zh-CN", 3, std::nullopt);
  ASSERT_TRUE(velmora::test::wait_until([&] { return fs::exists(started); }, 30s, "the first page's compression"));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_page_compressions();
    stopped = true;
  });
  // The page in hand is finished first.
  EXPECT_FALSE(stopped.load());
  write_file(go, "");
  stopper.join();
  EXPECT_FALSE(page_compression_running(page_compression_key(job_id_, LangKey("zh-CN"))));
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(record(2).artifact_compression, pdf_pages::ArtifactCompression::Fast);
  EXPECT_EQ(record(3).artifact_compression, pdf_pages::ArtifactCompression::Fast);
  const std::string calls = read_file(started);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
  // Later passes run again.
  run_now();
  EXPECT_EQ(record(3).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
}

// The process dies between backing the original up and moving the output in: the page file
// is the original all along, the next repair removes the backup, and the page stays
// translated with its file.
TEST_F(PageCompressionTest, AKillInsideTheSwapLosesNoPage) {
  commit_fast(1, make_pdf_bytes(1, 300'000));
  const std::string original = read_file(page_file(1));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto job = locate_pdf_job(app(), job_id_, "zh-CN");
    if (!job) ::_exit(8);
    job->page_count = 3;
    run_page_compression(*job, "/usr/bin/python3", std::nullopt, CompressionEnvironment{.on_swap = [] { ::_exit(9); }});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9) << "the hook ran";
  EXPECT_EQ(read_file(page_file(1)), original);

  app_->settings().set("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "off");
  auto repaired = repair_velmora_pdf_job(app(), job_id_, "session-1-1");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(read_file(page_file(1)), original);
  const PdfPageTranslation stored = record(1);
  const PdfPageTranslation* page = &stored;
  EXPECT_EQ(page->status.text(), "translated");
  EXPECT_EQ(page->artifact_compression, pdf_pages::ArtifactCompression::Fast);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(page_file(1).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // The next start compresses it after all.
  app_->settings().unset("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION");
  use_interpreter("/usr/bin/python3");
  run_now();
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
}

// An export picks its files without the page-state lock. It used to run into the swap while
// the original was moved aside, take the source page for a translated one and report success.
TEST_F(PageCompressionTest, AnExportDuringTheSwapTakesTheTranslatedPages) {
  fs::path small = root_ / "small.pdf";
  write_file(small, make_pdf_bytes(1, 0));
  use_interpreter(fake_interpreter("shutil.copy('" + small.string() + "', out)"));
  commit_fast(1, pdf_of_size(200'000));
  commit_fast(3, pdf_of_size(200'000));
  const PdfPageTranslationState state = load_state(3);
  std::vector<std::string> exported;
  CompressionEnvironment exporting{.on_swap = [&] {
    const fs::path out = root_ / ("during-" + std::to_string(exported.size()) + ".pdf");
    auto built =
        build_translated_pdf(dir_ / "source.pdf", dir_, LangKey("zh-CN"), state, out, platform::process_environment());
    ASSERT_TRUE(built) << built.error();
    exported.push_back(page_text(out, 1) + " | " + page_text(out, 2) + " | " + page_text(out, 3));
  }};
  run_now(std::nullopt, "zh-CN", std::move(exporting));
  // Both swaps were caught in the middle; each export holds the translated pages 1 and 3.
  EXPECT_EQ(exported, std::vector<std::string>(2, "Page 1 | Source 2 | Page 1"));
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(record(3).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  EXPECT_EQ(read_file(page_file(1)), make_pdf_bytes(1, 0));
}

// Three bare listings in a row each rewrote pdf_pages.<lang>.json and the page files, and a
// page left uncompressed by an ended run was worked on in every later program. A repair (what
// a listing runs) starts no recompression; a start takes up what was left, once.
TEST_F(PageCompressionTest, ListingsStartNoRecompressionAndAStartTakesUpWhatWasLeft) {
  commit_fast(1, make_pdf_bytes(1, 300'000));
  use_interpreter("/usr/bin/python3");
  const std::string page_before = read_file(page_file(1));
  const std::string state_before = read_file(dir_ / "pdf_pages.zh-CN.json");
  for (int listing = 0; listing < 3; ++listing) {
    auto repaired = repair_velmora_pdf_job(app(), job_id_, "session-1-1");
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_FALSE(page_compression_running(page_compression_key(job_id_, LangKey("zh-CN"))));
  }
  ASSERT_TRUE(wait_for_page_compressions(60s));
  EXPECT_EQ(read_file(page_file(1)), page_before);
  EXPECT_EQ(read_file(dir_ / "pdf_pages.zh-CN.json"), state_before);

  resume_page_compressions(app());
  ASSERT_TRUE(wait_for_page_compressions(60s));
  EXPECT_EQ(record(1).artifact_compression, pdf_pages::ArtifactCompression::Compressed);
  // Once per process: a page committed later waits for its run's own pass or the next start.
  commit_fast(2, make_pdf_bytes(1, 300'000));
  resume_page_compressions(app());
  ASSERT_TRUE(wait_for_page_compressions(60s));
  EXPECT_EQ(record(2).artifact_compression, pdf_pages::ArtifactCompression::Fast);
}

}  // namespace
}  // namespace velmora::pdf_pages
