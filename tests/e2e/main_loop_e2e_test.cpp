// The window's thread stays free while the heavy commands run: a 500-page PDF exported, a
// folder of 200 files imported and 36 page previews rendered, all at once from the page, while
// the shell logs how late its main loop serves a 10 ms timer and how much of that it waited for
// a processor (VELMORA_TEST_MAIN_LOOP_LOG): a loaded machine is not the program's stall, and
// what the loop loses while the program idles in the same run is allowed on top of the bound.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "page_driver.h"
#include "pdf_pages/pdf_pages_support.h"

namespace velmora::e2e {
namespace {

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class MainLoopUnderWebDriver : public PageUnderWebDriver {
 protected:
  // The program inherits the variable, so it is set before the fixture starts it.
  void SetUp() override {
    stall_log = fs::temp_directory_path() / ("velmora-e2e-stalls-" + std::to_string(::getpid()) + ".log");
    fs::remove(stall_log);
    ::setenv("VELMORA_TEST_MAIN_LOOP_LOG", stall_log.c_str(), 1);
    PageUnderWebDriver::SetUp();
  }
  void TearDown() override {
    PageUnderWebDriver::TearDown();
    ::unsetenv("VELMORA_TEST_MAIN_LOOP_LOG");
    fs::remove(stall_log);
  }

  struct Stall {
    std::int64_t at = 0, late = 0, queued = 0;
    // What the program held the loop for: the lateness less the time the machine gave its
    // processors to others.
    std::int64_t own() const { return late - queued; }
  };
  // The stall the program was most to blame for between `from` and `to` (monotonic ms).
  Stall worst_stall(std::int64_t from, std::int64_t to) {
    std::istringstream lines(read_file(stall_log));
    Stall s, worst;
    while (lines >> s.at >> s.late >> s.queued) {
      if (s.at >= from && s.at <= to + 1000 && s.own() > worst.own()) worst = s;
    }
    return worst;
  }

  // The longest stall of the program while it does nothing for a few seconds, in the same run:
  // what the loaded machine alone costs the loop beyond the time it waited for a processor.
  // A heavy command's stall is judged over this.
  std::int64_t idle_baseline() {
    const auto from = monotonic_ms();
    std::this_thread::sleep_for(4s);
    const auto to = monotonic_ms();
    const std::int64_t idle = worst_stall(from, to - 1000).own();
    std::cout << "[main-loop] idle for " << (to - from) << " ms: the longest stall was " << idle << " ms\n";
    RecordProperty("idle_stall_ms", std::to_string(idle));
    return idle;
  }

  // What the page's script left in window.<name> once its promises settled (up to 5 minutes).
  std::string page_outcome(const std::string& name) {
    std::string outcome;
    const std::string read = "return window." + name + " || ''";
    for (auto end = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < end && outcome.empty();) {
      outcome = run_script(read);
      if (outcome.empty()) std::this_thread::sleep_for(100ms);
    }
    return outcome;
  }

  fs::path stall_log;
};

TEST_F(MainLoopUnderWebDriver, HeavyCommandsLeaveTheWindowsThreadFree) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());

  const fs::path pdf = root / "manual.pdf";
  std::vector<std::string> labels;
  for (int i = 1; i <= 500; ++i) {
    labels.push_back("Chapter " + std::to_string(i) + ": the settings page lists every engine and its address.");
  }
  pdf_pages::testing_support::write_labelled_pdf(pdf, labels);
  const fs::path project = root / "project";
  fs::create_directories(project);
  std::string chapter;
  for (int p = 0; p < 120; ++p) {
    chapter += "Paragraph " + std::to_string(p) + " explains how a long document is split, translated and kept.\n\n";
  }
  for (int f = 0; f < 200; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "chapter-%03d.md", f);
    std::ofstream(project / name) << "# Chapter " << f << "\n\n" << chapter;
  }

  const std::string imported = invoke_to_string("import_velmora_document_from_path", "{path: '" + pdf.string() + "'}");
  auto bundle = json::parse(imported);
  ASSERT_TRUE(bundle && bundle->find("job")) << imported;
  const std::string job = bundle->find("job")->find("id")->as_string();
  const std::int64_t idle = idle_baseline();

  // Started together, as a user exporting while previews load and a folder imports; the answers
  // are gathered in the page.
  const auto from = monotonic_ms();
  const std::string started = run_script(
      "const b = window.__VELMORA_BRIDGE__; window.__heavy = null;"
      " const renders = Array.from({length: 36}, (_, i) => b.invoke('render_velmora_pdf_page_as_png',"
      "   {jobId: '" +
      job +
      "', kind: 'source', pageIndex: i, targetWidth: 1240}).then(r => r.byteLength));"
      " Promise.all([b.invoke('export_velmora_translated_pdf', {jobId: '" +
      job + "', targetLang: 'zh-CN', targetPath: '" + (root / "manual-zh.pdf").string() +
      "'}).then(r => r.bytesWritten),"
      "   b.invoke('import_velmora_project_from_directory', {path: '" +
      project.string() +
      "'}).then(r => r.document.files.length),"
      "   Promise.all(renders).then(sizes => sizes.filter(n => n > 0).length)])"
      " .then(r => { window.__heavy = r.join(' '); }, e => { window.__heavy = 'error: ' + e; });"
      " return 'started';");
  ASSERT_EQ(started, "started");
  const std::string outcome = page_outcome("__heavy");
  const auto to = monotonic_ms();
  long long exported_bytes = 0, imported_files = 0, previews = 0;
  ASSERT_EQ(std::sscanf(outcome.c_str(), "%lld %lld %lld", &exported_bytes, &imported_files, &previews), 3) << outcome;
  EXPECT_GT(exported_bytes, 0);
  EXPECT_EQ(imported_files, 200);
  EXPECT_EQ(previews, 36);
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(root / "manual-zh.pdf"), 500);

  const Stall worst = worst_stall(from, to);
  std::cout << "[main-loop] the heavy commands took " << (to - from) << " ms; ";
  if (worst.at == 0) {
    std::cout << "the loop was never 5 ms late through the program\n";
  } else {
    std::cout << "the longest stall was " << worst.own() << " ms (" << worst.late << " ms late, " << worst.queued
              << " ms of it waiting for a processor), " << (worst.at - from) << " ms in\n";
  }
  RecordProperty("longest_stall_ms", std::to_string(worst.own()));
  EXPECT_LE(worst.own(), 50 + idle) << "the window could not paint or take input for " << worst.own()
                                    << " ms; idle, the loop stalled for " << idle << " ms";
}

// Saving a large document's translation sends every segment in one request body, several
// megabytes: reading that body must not hold the window either.
TEST_F(MainLoopUnderWebDriver, SavingALargeTranslationLeavesTheWindowsThreadFree) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());

  const fs::path text = root / "long.txt";
  {
    std::ofstream out(text);
    for (int p = 0; p < 20000; ++p) out << "Paragraph " << p << " explains how a long document is split and kept.\n\n";
  }
  const std::string imported = invoke_to_string("import_velmora_document_from_path", "{path: '" + text.string() + "'}");
  auto bundle = json::parse(imported);
  ASSERT_TRUE(bundle && bundle->find("job")) << imported.substr(0, 400);
  const std::string job = bundle->find("job")->find("id")->as_string();
  const std::string file = bundle->find("document")->find("files")->as_array().at(0).find("id")->as_string();
  const std::int64_t idle = idle_baseline();

  const auto from = monotonic_ms();
  const std::string started = run_script(
      "const b = window.__VELMORA_BRIDGE__; window.__saved = null;"
      " (async () => {"
      "   const t = await b.invoke('ensure_velmora_translation_file', {jobId: '" +
      job + "', sourceFileId: '" + file +
      "', targetLang: 'zh-CN'});"
      "   const segments = t.segments.map((s, i) => ({...s, translatedText: '第 ' + i + ' 段译文，"
      "说明长文档如何拆分、翻译和保存。', status: 'done'}));"
      "   let bytes = 0;"
      "   for (let round = 0; round < 3; ++round) {"
      "     const r = await b.invoke('save_velmora_translation_segments', {jobId: '" +
      job +
      "', translationFileId: t.translationFile.id, segments});"
      "     bytes = r.segments.length;"
      "   }"
      "   return bytes;"
      " })().then(n => { window.__saved = String(n); }, e => { window.__saved = 'error: ' + e; });"
      " return 'started';");
  ASSERT_EQ(started, "started");
  const std::string outcome = page_outcome("__saved");
  const auto to = monotonic_ms();
  ASSERT_EQ(outcome, "20000");

  const Stall worst = worst_stall(from, to);
  std::cout << "[main-loop] three saves of 20000 segments took " << (to - from) << " ms; the longest stall was "
            << worst.own() << " ms (" << worst.late << " ms late, " << worst.queued
            << " ms of it waiting for a processor), " << (worst.at - from) << " ms in\n";
  RecordProperty("longest_stall_ms", std::to_string(worst.own()));
  EXPECT_LE(worst.own(), 50 + idle) << "the window could not paint or take input for " << worst.own()
                                    << " ms; idle, the loop stalled for " << idle << " ms";
}

}  // namespace
}  // namespace velmora::e2e
