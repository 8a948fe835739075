// What a PDF run reads and writes, counted by the file system: every store write is atomic (a
// rename onto the file's name) and every read opens the file by its name, so inotify sees each.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "pdf_pages/lang_paths.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_pages/progress.h"
#include "pdf_pages/pdf_pages_support.h"
#include "pdf_runs/dev_pack.h"
#include "pdf_runs/lang_keys_made.h"
#include "pdf_runs/test_home.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;

// Opens and renames-onto of the files directly in the watched folders, by file name.
class FileTouches {
 public:
  explicit FileTouches(const std::vector<fs::path>& dirs) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& dir : dirs) ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileTouches() { ::close(fd_); }
  FileTouches(const FileTouches&) = delete;
  FileTouches& operator=(const FileTouches&) = delete;

  // Reads what queued since the last call.
  void drain() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        overflowed_ = overflowed_ || (e->mask & IN_Q_OVERFLOW) != 0;
        if (e->len > 0) {
          const std::string name(e->name);
          if (e->mask & IN_OPEN) ++opens_[name];
          if (e->mask & IN_MOVED_TO) ++writes_[name];
          if (e->mask & IN_CLOSE_WRITE) ++appends_[name];
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }
  int opens(const std::string& name) { return opens_[name]; }
  int writes(const std::string& name) { return writes_[name]; }
  // Writes that append to a file in place (a journal's lines), one per open for writing.
  int appends(const std::string& name) { return appends_[name]; }
  bool overflowed() const { return overflowed_; }

 private:
  int fd_;
  bool overflowed_ = false;
  std::map<std::string, int> opens_;
  std::map<std::string, int> writes_;
  std::map<std::string, int> appends_;
};

class PdfRunWrites : public test::PdfRunCommands {
 protected:
  void SetUp() override {
    PdfRunCommands::SetUp();
    test::lay_out_development_pack(root_ / "XDG_DATA_HOME", root_);
    // The recompression's own saves come after the run and are not the run's.
    env_.set(std::string(pdf_pages::kCompressionSwitchVariable), "off")
        .set("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2");
  }

  // Imports a PDF of `pages` pages; answers the job's id and folder.
  std::pair<std::string, fs::path> import_pdf(int pages) {
    const std::string job = PdfRunCommands::import_pdf(settings_page_labels(pages));
    fs::path dir = job.empty() ? fs::path() : job_dir(job);
    if (dir.empty()) ADD_FAILURE() << "no job folder";
    return {job, dir};
  }

  std::string translate(const std::string& job, std::string_view selection) {
    return call("translate_velmora_pdf_pages", translate_args(job, selection));
  }
};

// Chunks of two pages. The start's repair brings the new job's summary in step once; after it every
// chunk writes the index and the translation file once, and each committed page's record is
// saved once, when it is committed. The language's key is made once, as the request comes in,
// however many pages and chunks the run has.
TEST_F(PdfRunWrites, EachChunkWritesTheIndexOnceAndEachPageIsSavedOnce) {
  struct Case {
    int pages;
    int chunks;
  };
  for (const Case c : {Case{2, 1}, Case{3, 2}}) {
    SCOPED_TRACE(c.pages);
    auto [job, job_dir] = import_pdf(c.pages);
    FileTouches touches({job_dir.parent_path(), job_dir});
    const std::uint64_t keys_before = testing_support::lang_keys_made();
    const std::string answer = translate(job, "1-" + std::to_string(c.pages));
    ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
    EXPECT_EQ(testing_support::lang_keys_made() - keys_before, 1u);
    touches.drain();
    ASSERT_FALSE(touches.overflowed());
    // The repair's one sync of the new job's summary, then the chunks'.
    // The index whole, or one line of its journal.
    EXPECT_EQ(touches.writes("index.json") + touches.appends("index.json.journal"), 1 + c.chunks);
    EXPECT_EQ(touches.writes("translation_files.json"), 1 + c.chunks);
    // One a page: the repair finds the state in order and leaves it.
    EXPECT_EQ(touches.writes("pdf_pages.zh-CN.json"), c.pages);
    // The index is held in memory while the file is unchanged: at most one read a chunk.
    EXPECT_LE(touches.opens("index.json"), c.chunks);
  }
}

// The second chunk's call fails: its page is settled as failed and saved once, and the run's
// record and counts are written once more, as the run ends.
TEST_F(PdfRunWrites, ARunThatFailsWritesItsEndOnce) {
  peers::RwkvReplyScript ok;
  peers::RwkvReplyScript status500;
  status500.status = 500;
  status500.body = "{\"error\":\"boom\"}";
  server_->script({ok, status500});
  auto [job, job_dir] = import_pdf(3);
  FileTouches touches({job_dir.parent_path(), job_dir});
  const std::uint64_t keys_before = testing_support::lang_keys_made();
  const std::string answer = translate(job, "1-3");
  ASSERT_NE(answer.find("500"), std::string::npos) << answer;
  // Failing pages are settled with the run's key too.
  EXPECT_EQ(testing_support::lang_keys_made() - keys_before, 1u);
  touches.drain();
  ASSERT_FALSE(touches.overflowed());
  // The start, each chunk's start, the first chunk's end, the end.
  EXPECT_EQ(touches.writes("pdf_run.zh-CN.json"), 5);
  // The repair's, the first chunk's, the end's (page 3 failed).
  EXPECT_EQ(touches.writes("index.json") + touches.appends("index.json.journal"), 3);
  // The two committed pages', the failed page's.
  EXPECT_EQ(touches.writes("pdf_pages.zh-CN.json"), 3);
}

// The run reads the clock of the job's environment: its id, its record, its pages, its timeline
// and its profile all carry the fixed time.
TEST_F(PdfRunWrites, ARunStampsItsRecordsWithTheJobsClock) {
  auto [job, job_dir] = import_pdf(2);
  env_.clock_reads(1'760'000'000'123);
  const std::string answer = translate(job, "1-2");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  const std::string now = "1760000000123";
  auto read_json = [](const fs::path& path) {
    std::ifstream in(path);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };

  auto run = read_json(job_dir / "pdf_run.zh-CN.json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->find("runId")->as_string(), "run-pdf-" + now);
  for (const char* field : {"startedAt", "leaseUpdatedAt", "updatedAt"}) {
    EXPECT_EQ(run->find(field)->as_string(), now) << field;
  }
  auto pages = read_json(job_dir / "pdf_pages.zh-CN.json");
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->find("pages")->as_array().size(), 2u);
  for (const json::Value& page : pages->find("pages")->as_array()) {
    EXPECT_EQ(page.find("updatedAt")->as_string(), now);
    EXPECT_EQ(page.find("artifactVersion")->as_string(), now);
  }
  std::ifstream timeline(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  int translation_lines = 0;
  for (std::string line; std::getline(timeline, line);) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    if (event->find("phase")->as_string() != "translation") continue;
    ++translation_lines;
    EXPECT_EQ(event->find("timestampMs")->as_string(), now) << line;
  }
  EXPECT_GT(translation_lines, 0);
  auto profile = read_json(job_dir / "diagnostics" / ("pdf-translation-profile-run-pdf-" + now + ".json"));
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->find("endedAt")->as_string(), now);

  // Asked again, the run finds nothing left to do and journals that.
  const std::string again = translate(job, "1-2");
  ASSERT_EQ(again.rfind("error", 0), std::string::npos) << again;
  std::ifstream lines(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  std::string last;
  for (std::string line; std::getline(lines, line);) last = line;
  EXPECT_EQ(
      last,
      R"({"schemaVersion":1,"timestampMs":"1760000000123","jobId":")" + job +
          R"(","phase":"translation","event":"translation.skipped","targetLang":"zh-CN","details":{"pageSelection":"1-2","reason":"all-requested-pages-already-translated","selectedPageCount":2}})");
}

// Page 2's sentence is painted from a form object, which the engine cannot take text out of,
// and the page's own content shows only its number: the engine sets the page with nothing of it
// translated. The page is recorded failed with its cause, while pages 1 and 3 are translated;
// the run goes on to its end, which names the page, and the counts of the job list and the
// run's record and profile hold it as failed.
TEST_F(PdfRunWrites, APageTheEngineCouldNotTranslateIsCountedAndSaidAsSuch) {
  const std::string form_text = "BT /F1 24 Tf 72 700 Td (Section 2 lives inside a form object only.) Tj ET";
  const std::string own_text = "BT /F1 10 Tf 300 40 Td (2) Tj ET\n";
  auto labelled = [](const std::string& label) { return "BT /F1 24 Tf 72 700 Td (" + label + ") Tj ET\n"; };
  auto stream = [](const std::string& dict, const std::string& content) {
    return "<< " + dict + "/Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  };
  const std::string resources = "/MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> ";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R 6 0 R 9 0 R] /Count 3 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R " + resources + ">> /Contents 5 0 R >>",
      stream("", labelled("Section 1 describes the settings page.")),
      "<< /Type /Page /Parent 2 0 R " + resources + "/XObject << /Fx1 8 0 R >> >> /Contents 7 0 R >>",
      stream("", "q /Fx1 Do Q\n" + own_text),
      stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> ", form_text),
      "<< /Type /Page /Parent 2 0 R " + resources + ">> /Contents 10 0 R >>",
      stream("", labelled("Section 3 describes the settings page.")),
  };
  pdf_pages::testing_support::write_bytes(root_ / "form.pdf", pdf_pages::testing_support::pdf_from_objects(objects));
  auto imported =
      json::parse(call("import_velmora_document_from_path", R"({"path":")" + (root_ / "form.pdf").string() + R"("})"));
  ASSERT_TRUE(imported && imported->find("job"));
  const std::string job = imported->find("job")->find("id")->as_string();
  const fs::path job_dir = root_ / "XDG_DATA_HOME" / "com.velmora.desktop" / "jobs" / job;
  ASSERT_TRUE(fs::is_directory(job_dir)) << job_dir;

  const std::string answer = translate(job, "1-3");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  auto read_json = [](const fs::path& path) {
    std::ifstream in(path);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  // (with the engine's cause)
  const std::string reason =
      "第 2 页没有任何文本被译出（大部分文本的译文无法放回页面：1 of 1 units to translate kept their source text: 1 "
      "whose glyphs could not be taken out of the page cleanly），页面保留原文。";

  auto pages = read_json(job_dir / "pdf_pages.zh-CN.json");
  ASSERT_TRUE(pages);
  std::vector<std::string> statuses;
  for (const json::Value& page : pages->find("pages")->as_array()) {
    statuses.push_back(page.find("status")->as_string() + "/" + page.find("resultKind")->as_string());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"translated/translated", "failed/failed", "translated/translated"}));
  const json::Value& second = pages->find("pages")->as_array()[1];
  EXPECT_EQ(second.find("error")->as_string(), reason);
  EXPECT_EQ(second.find("translatedChars")->as_number().u, 0u);
  EXPECT_EQ(second.find("fallbackUnitCount")->as_number().u, 1u);

  auto run = read_json(job_dir / "pdf_run.zh-CN.json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->find("state")->as_string(), "completed");
  ASSERT_EQ(run->find("failedPages")->as_array().size(), 1u);
  EXPECT_EQ(run->find("failedPages")->as_array()[0].as_number().u, 2u);

  // The job list's counts.
  auto listing = json::parse(call("list_velmora_jobs", "{}"));
  ASSERT_TRUE(listing && listing->is_array());
  bool listed = false;
  for (const json::Value& summary : listing->as_array()) {
    if (summary.find("id")->as_string() != job) continue;
    listed = true;
    EXPECT_EQ(summary.find("completedSegments")->as_number().u, 2u);
    EXPECT_EQ(summary.find("failedSegments")->as_number().u, 1u);
  }
  EXPECT_TRUE(listed);

  // The run's end message, its last progress.
  std::string last;
  for (const test::RecordedEvent& event : events(pdf_pages::kPdf2zhProgressEvent)) {
    auto payload = json::parse(event.payload);
    if (payload && payload->find("message")) last = payload->find("message")->as_string();
  }
  EXPECT_EQ(last,
            "译文 PDF 页面已生成；第 2 页没有任何文本被译出（文字无法从页面取出，或译文无法使用），页面保留原文。");

  std::ifstream timeline(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  std::vector<std::string> page_lines;
  std::vector<std::string> run_lines;  // the run's start and its chunks', the session id left out
  for (std::string line; std::getline(timeline, line);) {
    auto event = json::parse(line);
    ASSERT_TRUE(event) << line;
    const std::string kind = event->find("event")->as_string();
    if (kind.starts_with("page.")) {
      page_lines.push_back(kind + " " + std::to_string(event->find("pageNumber")->as_number().u));
    }
    if (kind == "translation.requested" || kind == "run.started" || kind == "chunk.started") {
      json::Value details = *event->find("details");
      EXPECT_EQ(details.as_object().erase("ownerSessionId"), kind == "run.started" ? 1u : 0u);
      run_lines.push_back(kind + " " + json::to_string(details));
    }
    if (kind == "run.completed") {
      EXPECT_EQ(event->find("details")->find("pagesFailed")->as_number().u, 1u) << line;
      EXPECT_EQ(event->find("details")->find("pagesTranslated")->as_number().u, 2u) << line;
    }
    if (kind == "page.commitRejected") { EXPECT_EQ(event->find("details")->find("error")->as_string(), reason); }
  }
  EXPECT_EQ(page_lines, (std::vector<std::string>{"page.committed 1", "page.commitRejected 2", "page.committed 3"}));
  EXPECT_EQ(
      run_lines,
      (std::vector<std::string>{
          R"(translation.requested {"force":false,"mode":"continue","pageSelection":"1-3","pagesToProcess":3,"providerId":"rwkv-lightning-contents","selectedPageCount":3,"sourceLang":"en","sourcePageCount":3})",
          R"(run.started {"chunkSize":2,"mode":"continue","requestedPageCount":3,"requestedPages":[1,2,3]})",
          R"(chunk.started {"chunkIndex":0,"completedBefore":0,"pageCount":2,"pages":[1,2],"totalPagesToProcess":3})",
          R"(chunk.started {"chunkIndex":1,"completedBefore":2,"pageCount":1,"pages":[3],"totalPagesToProcess":3})"}));
}

// The engine raises on page 2 of five (as its glyph removal once did on every page groff's gropdf
// made): that page alone fails, with the engine's reason, and keeps its source in the export;
// the rest of its window and the later windows are translated, and the run's end names page 2.
TEST_F(PdfRunWrites, APageTheEngineFailsOnFailsAloneAndTheRunGoesOn) {
  // The engine as the pack runs it, but with its page render raising for page 2.
  const fs::path failing = root_ / "failing-engine";
  fs::create_directories(failing);
  std::ofstream(failing / "sitecustomize.py")
      << "try:\n    from pdf2zh import velmora_render\nexcept ImportError:\n    velmora_render = None\n"
         "if velmora_render is not None:\n    render = velmora_render.render_page\n"
         "    def failing(run, page_number, *args):\n        if page_number == 2:\n"
         "            raise SystemError('The span of capturing group is wrong')\n"
         "        return render(run, page_number, *args)\n    velmora_render.render_page = failing\n";
  const char* python = std::getenv("VELMORA_PDF2ZH_BIN");
  ASSERT_NE(python, nullptr);
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << failing.string() << ":" VELMORA_SOURCE_DIR
                        << "/tools/engine-pack' exec /usr/bin/python3 \"$@\"\n";
  auto [job, job_dir] = import_pdf(5);
  const std::string answer = translate(job, "1-5");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;

  auto read_json = [](const fs::path& path) {
    std::ifstream in(path);
    return json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  auto pages = read_json(job_dir / "pdf_pages.zh-CN.json");
  ASSERT_TRUE(pages);
  std::vector<std::string> statuses;
  for (const json::Value& page : pages->find("pages")->as_array()) statuses.push_back(page.find("status")->as_string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"translated", "failed", "translated", "translated", "translated"}));
  EXPECT_EQ(pages->find("pages")->as_array()[1].find("error")->as_string(),
            "第 2 页处理出错，页面保留原文：SystemError: The span of capturing group is wrong");
  auto run = read_json(job_dir / "pdf_run.zh-CN.json");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->find("state")->as_string(), "completed");
  ASSERT_EQ(run->find("failedPages")->as_array().size(), 1u);
  EXPECT_EQ(run->find("failedPages")->as_array()[0].as_number().u, 2u);
  std::string last;
  for (const test::RecordedEvent& event : events(pdf_pages::kPdf2zhProgressEvent)) {
    auto payload = json::parse(event.payload);
    if (payload && payload->find("message")) last = payload->find("message")->as_string();
  }
  EXPECT_EQ(last, "译文 PDF 页面已生成；第 2 页处理出错，页面保留原文。");

  const fs::path exported = root_ / "guide.zh.pdf";
  auto done = json::parse(
      call("export_velmora_translated_pdf",
           R"({"jobId":")" + job + R"(","targetLang":"zh-CN","targetPath":")" + exported.string() + R"("})"));
  ASSERT_TRUE(done && done->find("bytesWritten")) << exported;
  // (The stand-in answers "[<target>] " and the source.)
  EXPECT_EQ(pdf_pages::testing_support::page_text(exported, 2).find("] Section 2"), std::string::npos);
  EXPECT_NE(pdf_pages::testing_support::page_text(exported, 2).find("Section 2 describes the settings page."),
            std::string::npos);
  EXPECT_NE(pdf_pages::testing_support::page_text(exported, 3).find("] Section 3 describes"), std::string::npos);
}

}  // namespace
}  // namespace velmora::pdf_runs

namespace velmora::pdf_runs {
namespace {

// The crash state at the moment the run record first says "completed": the folders the run made
// for its pages must be on the disk by then (each made folder's parent flushed), or a power cut
// would show the committed pages pending under a completed record.
TEST_F(PdfRunWrites, TheFoldersOfItsPagesAreOnTheDiskBeforeTheRecordSaysCompleted) {
  auto [job, job_dir] = import_pdf(2);
  std::mutex mutex;
  std::vector<fs::path> flushed;
  std::optional<std::vector<fs::path>> durable_at_completed;
  env_.flush_to_disk_with([&](int fd, const fs::path& path) -> std::expected<void, int> {
    {
      std::lock_guard lock(mutex);
      flushed.push_back(path);
    }
    return platform::process_environment().flush_to_disk(fd, path);
  });
  env_.replace_file_with([&](const fs::path& target, const std::function<void(const files::PieceSink&)>& produce,
                             const files::ReplaceOptions& options) {
    std::string text;
    auto result = platform::process_environment().replace_file_pieces(
        target,
        [&](const files::PieceSink& put) {
          produce([&](std::string_view piece) {
            text += piece;
            put(piece);
          });
        },
        options);
    if (target.filename() == "pdf_run.zh-CN.json" && text.find("\"completed\"") != std::string::npos) {
      std::lock_guard lock(mutex);
      if (!durable_at_completed) durable_at_completed = flushed;
    }
    return result;
  });
  const std::string answer = translate(job, "1-2");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  env_.flush_to_disk_with({});
  env_.replace_file_with({});
  ASSERT_TRUE(durable_at_completed) << "no completed record was written";
  const auto has = [&](const fs::path& folder) {
    return std::find(durable_at_completed->begin(), durable_at_completed->end(), folder) != durable_at_completed->end();
  };
  // translated-pages was made in the job folder, and zh-CN in it.
  EXPECT_TRUE(has(job_dir));
  EXPECT_TRUE(has(job_dir / "translated-pages"));
  EXPECT_TRUE(fs::is_regular_file(job_dir / "translated-pages" / "zh-CN" / "page-0001.pdf"));
}

// The files on the disk, by device and inode: what went through the replace path (flushed, then
// renamed into place) and what was flushed by itself. A power cut keeps these and empties the rest.
class DurableFiles {
 public:
  explicit DurableFiles(velmora::test::TestEnvironment& env) : env_(env) {
    env_.flush_to_disk_with([this](int fd, const fs::path& path) -> std::expected<void, int> {
      struct stat st {};
      if (::fstat(fd, &st) == 0) keep(st);
      return platform::process_environment().flush_to_disk(fd, path);
    });
    env_.replace_file_with([this](const fs::path& target, const std::function<void(const files::PieceSink&)>& produce,
                                  const files::ReplaceOptions& options) {
      auto result = platform::process_environment().replace_file_pieces(target, produce, options);
      struct stat st {};
      if (result && ::stat(target.c_str(), &st) == 0) keep(st);
      return result;
    });
  }
  ~DurableFiles() {
    env_.flush_to_disk_with({});
    env_.replace_file_with({});
  }
  DurableFiles(const DurableFiles&) = delete;
  DurableFiles& operator=(const DurableFiles&) = delete;

  // The files below `folder` a power cut now would empty, relative to it; `skip` leaves some out.
  std::vector<std::string> lost_below(const fs::path& folder,
                                      const std::function<bool(const fs::path& relative)>& skip = {}) {
    std::vector<std::string> lost;
    std::lock_guard lock(mutex_);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const fs::path relative = entry.path().lexically_relative(folder);
      if (skip && skip(relative)) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0 || !kept_.contains({st.st_dev, st.st_ino})) {
        lost.push_back(relative.string());
      }
    }
    return lost;
  }

 private:
  void keep(const struct stat& st) {
    std::lock_guard lock(mutex_);
    kept_.emplace(st.st_dev, st.st_ino);
  }
  velmora::test::TestEnvironment& env_;
  std::mutex mutex_;
  std::set<std::pair<dev_t, ino_t>> kept_;
};

// A power cut right after the import answers, and after its first run: no file the import
// acknowledged is lost (its copy of the PDF was never flushed, and came back empty, which made
// every later command on the job fail), nor any record the run wrote.
TEST_F(PdfRunWrites, APowerCutAfterTheImportOrItsFirstRunLosesNoAcknowledgedFile) {
  DurableFiles durable(env_);
  auto [job, job_dir] = import_pdf(2);
  ASSERT_FALSE(job_dir.empty());
  // The diagnostics journal is appended to and may lose its last lines; the engine's own layout
  // cache is laid out again when it is gone; the engine's page files are flushed as they are
  // committed, outside these seams.
  const auto not_records = [](const fs::path& relative) {
    const std::string first = relative.begin()->string();
    return first == "diagnostics" || first == "pdf-prepare-cache" || first == "translated-pages";
  };
  EXPECT_EQ(durable.lost_below(job_dir, not_records), std::vector<std::string>{});
  const std::string answer = translate(job, "1-2");
  ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  EXPECT_EQ(durable.lost_below(job_dir, not_records), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(job_dir / "translated-pages" / "zh-CN" / "page-0001.pdf"));
}

}  // namespace
}  // namespace velmora::pdf_runs
