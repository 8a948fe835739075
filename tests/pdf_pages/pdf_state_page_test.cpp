// The per-language page state: fallback file names, migration of schema 1, normalisation on
// load, saving with active pages reset, and the page record operations.
#include <gtest/gtest.h>

#include "velmora_jobs/store_test_support.h"
#include "pdf_pages/page_state.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::read_file;
using jobs::testing_support::StoreTest;
using jobs::testing_support::write_file;

class PageStateTest : public StoreTest {
 protected:
  fs::path job() const { return job_dir("job-1-doc"); }
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(job());
  }
};

// The pages text is pasted in as raw JSON, so a caller can pass malformed records or several
// joined by commas. The language is not escaped and must not contain quotes or backslashes. The
// stored page count is always 3, which lets a test load with another count and see which one wins.
std::string state_json(std::string_view lang, int schema, std::string_view pages) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"sourcePageCount\":3,\"targetLang\":\"" +
         std::string(lang) + "\",\"pages\":[" + std::string(pages) + "]}";
}

// Most tests that use this record never create the PDF it names, and loading still keeps the page:
// the path is judged by its text, not by looking for the file.
constexpr std::string_view kTranslatedPage =
    R"({"pageNumber":2,"status":"translated","translatedPdfPath":"translated-pages/zh-CN/page-0002.pdf","updatedAt":"5"})";

// Without a file the state is built from the arguments: schema 2, the given page count of 7, the
// language text and no pages. The folder must stay empty, since a mere load may not leave a record
// behind.
TEST_F(PageStateTest, NoFileGivesAFreshStateAndWritesNothing) {
  auto state = load_pdf_page_state(job(), 7, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, (PdfPageTranslationState{2, 7, "zh-CN", {}}));
  EXPECT_TRUE(fs::is_empty(job()));
}

// Three names are tried in turn: pdf_pages with the language key, pdf_page_translations with the
// key, then pdf_page_translations without one.
TEST_F(PageStateTest, FallbackNamesAreReadInOrderAndSavingMovesToTheCurrentName) {
  write_file(job() / "pdf_page_translations.json", state_json("zh-CN", 2, kTranslatedPage));
  auto state = load_pdf_page_state(job(), 4, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->pages.size(), 1u);
  // The file says 3 pages and the caller says 4; the caller's count wins.
  EXPECT_EQ(state->source_page_count, 4u);

  // The per-language older name wins over the shared one.
  write_file(job() / "pdf_page_translations.zh-CN.json", state_json("zh-CN", 2, ""));
  // The per-language file holds no pages and the shared one holds one, so an empty list shows
  // which of them was read.
  EXPECT_TRUE(load_pdf_page_state(job(), 4, LangKey("zh-CN"), platform::process_environment())->pages.empty());

  // The state saved here is the one-page state loaded first. The save writes the current name and
  // leaves the older files in place; the last load then finds one page again because the current
  // name comes before the empty per-language fallback.
  ASSERT_TRUE(save_pdf_page_state(job(), LangKey("zh-CN"), *state, platform::process_environment()));
  EXPECT_TRUE(fs::exists(job() / "pdf_pages.zh-CN.json"));
  EXPECT_TRUE(fs::exists(job() / "pdf_page_translations.json"));
  EXPECT_EQ(load_pdf_page_state(job(), 4, LangKey("zh-CN"), platform::process_environment())->pages.size(), 1u);
}

// Different language texts can share one key and so one file: "pt BR" and "pt_BR" both lead to
// pdf_pages.pt_BR.json. The language stored inside therefore has to be compared too, or the pages
// of one would be shown for the other.
TEST_F(PageStateTest, AnotherTargetLanguageGivesAFreshStateAndLeavesTheFile) {
  const std::string text = state_json("pt BR", 2, kTranslatedPage);
  write_file(job() / "pdf_pages.pt_BR.json", text);
  auto state =
      load_pdf_page_state(job(), 3, LangKey("pt_BR"), platform::process_environment());  // same key, other language
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->pages.empty());
  EXPECT_EQ(state->target_lang, "pt_BR");
  // The load only ignores the other language's record; the bytes on disk are unchanged.
  EXPECT_EQ(read_file(job() / "pdf_pages.pt_BR.json"), text);
}

// A schema 1 record is discarded rather than converted: its state files and output folders are
// deleted and loading starts afresh. The files below cover what must go and what must stay.
TEST_F(PageStateTest, SchemaOneIsMigratedAwayOnlyForItsOwnLanguage) {
  write_file(job() / "pdf_pages.zh-CN.json", state_json("zh-CN", 1, kTranslatedPage));
  write_file(job() / "pdf_page_translations.json", "{}");
  write_file(job() / "translated-pages/zh-CN/page-0002.pdf", "x");
  write_file(job() / "translated-pages/page-0002.pdf", "kept");
  write_file(job() / "pdf-pages/zh-CN/page-0001.pdf", "x");
  write_file(job() / "pdf2zh-output/a.pdf", "x");

  // Another language's load deletes nothing.
  write_file(job() / "pdf_pages.en.json", state_json("English", 1, ""));
  ASSERT_TRUE(load_pdf_page_state(job(), 3, LangKey("en"), platform::process_environment()));
  EXPECT_TRUE(fs::exists(job() / "pdf_pages.en.json"));

  auto state = load_pdf_page_state(job(), 3, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->pages.empty());
  // The list covers the record itself, the shared older name, both per-language page folders and
  // the shared output folder.
  for (const char* gone : {"pdf_pages.zh-CN.json", "pdf_page_translations.json", "translated-pages/zh-CN",
                           "pdf-pages/zh-CN", "pdf2zh-output"}) {
    EXPECT_FALSE(fs::exists(job() / gone)) << gone;
  }
  // Only the language's own subfolder is removed, so a PDF lying directly in translated-pages
  // survives.
  EXPECT_EQ(read_file(job() / "translated-pages/page-0002.pdf"), "kept");
}

// A higher schema number is not treated like schema 1: the pages are kept and only the version in
// memory is set to 2.
TEST_F(PageStateTest, NewerSchemaLoadsAsTwo) {
  write_file(job() / "pdf_pages.zh-CN.json", state_json("zh-CN", 5, kTranslatedPage));
  auto state = load_pdf_page_state(job(), 3, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->schema_version, 2u);
  EXPECT_EQ(state->pages.at(0).status.text(), "translated");
}

// Page 1 is pending yet has a no_text result, page 2 was left in an active status, and page 3 has
// a status text that is not known. The first ends up translated, the other two pending.
TEST_F(PageStateTest, PagesAreNormalisedOnLoad) {
  const std::string pages =
      R"({"pageNumber":1,"status":"pending","resultKind":"no_text","translatedPdfPath":"x.pdf","artifactBytes":4,"error":"e","sourceUnitCount":0,"updatedAt":"1","lastRunId":"r"},)"
      R"({"pageNumber":2,"status":"queued","resultKind":"translated","translatedPdfPath":"translated-pages/zh-CN/page-0002.pdf","sourceChars":9,"artifactVersion":"7","updatedAt":"1","lastRunId":"r"},)"
      R"({"pageNumber":3,"status":"done","error":"e","artifactVersion":"7","updatedAt":"1"})";
  write_file(job() / "pdf_pages.zh-CN.json", state_json("zh-CN", 2, pages));
  auto state = load_pdf_page_state(job(), 3, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->pages.size(), 3u);

  // A no_text result counts as finished, so the page becomes translated. It has no PDF of its own,
  // which is why the path, byte count and error are cleared, while the source unit count of 0
  // stays as a real value.
  const PdfPageTranslation& no_text = state->pages[0];
  EXPECT_EQ(no_text.status.text(), "translated");
  EXPECT_EQ(no_text.result_kind, pdf_pages::PageResultKind::NoText);
  EXPECT_EQ(no_text.translated_pdf_path, std::nullopt);
  EXPECT_EQ(no_text.artifact_bytes, std::nullopt);
  EXPECT_EQ(no_text.error, std::nullopt);
  EXPECT_EQ(no_text.source_unit_count, 0u);
  // A page changed by normalisation gets a new time stamp.
  EXPECT_NE(no_text.updated_at, "1");

  // A reset page loses its result, path, counts and error, but keeps its artifact version and, as
  // checked below for page 2, the id of its last run.
  for (const PdfPageTranslation* reset : {&state->pages[1], &state->pages[2]}) {
    EXPECT_EQ(reset->status.text(), "pending");
    EXPECT_EQ(reset->result_kind, std::nullopt);
    EXPECT_EQ(reset->translated_pdf_path, std::nullopt);
    EXPECT_EQ(reset->source_chars, std::nullopt);
    EXPECT_EQ(reset->error, std::nullopt);
    EXPECT_EQ(reset->artifact_version, "7");
  }
  EXPECT_EQ(state->pages[1].last_run_id, "r");
}

// A path directly under pdf-pages, with no language folder, is accepted only for a Chinese target.
// The language is trimmed and compared without regard to case, and must be "zh" or start with
// "zh-"; so "  ZH-Hant " passes while "zho" and "zh_CN" do not. Paths with a language folder, or
// under translated-pages, are not subject to this rule.
TEST_F(PageStateTest, OldestLayoutPagesSurviveOnlyForChineseTargets) {
  struct Case {
    const char* lang;
    const char* status;
    const char* path;
    bool kept;
  };
  const Case cases[] = {
      {"zh", "translated", "pdf-pages/page-0003.pdf", true},
      {"zh-CN", "translated", "pdf-pages/page-0003.pdf", true},
      {"  ZH-Hant ", "translated", "pdf-pages/page-0003.pdf", true},
      {"en", "translated", "pdf-pages/page-0003.pdf", false},
      {"zh_CN", "translated", "pdf-pages/page-0003.pdf", false},
      {"zho", "translated", "pdf-pages/page-0003.pdf", false},
      {"", "translated", "pdf-pages/page-0003.pdf", false},
      {"en", "failed", "pdf-pages/page-0003.pdf", false},
      {"en", "translated", "pdf-pages/zh-CN/page-0003.pdf", true},
      {"en", "translated", "translated-pages/page-0003.pdf", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.status + " " + c.path);
    // The same language text goes into the file name and the record, so the language check passes
    // and only the path rule decides the result.
    const std::string page = std::string(R"({"pageNumber":3,"status":")") + c.status + R"(","translatedPdfPath":")" +
                             c.path + R"(","updatedAt":"1"})";
    write_file(job() / page_state_file_name(LangKey(c.lang)), state_json(c.lang, 2, page));
    auto state = load_pdf_page_state(job(), 3, LangKey(c.lang), platform::process_environment());
    ASSERT_TRUE(state) << state.error();
    ASSERT_EQ(state->pages.size(), 1u);
    EXPECT_EQ(state->pages[0].translated_pdf_path.has_value(), c.kept);
    // Dropping the path also resets the status, whether it was translated or failed, so the page
    // is not reported as done without a file.
    if (!c.kept) { EXPECT_EQ(state->pages[0].status.text(), "pending"); }
  }
}

// Unknown keys are skipped and null is accepted for optional fields, but a required field that is
// missing or null fails the whole load. Counts are 32-bit: 4294967296 is one more than the largest
// value. A key given twice is refused even when both values agree.
TEST_F(PageStateTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string page;
    bool ok;
  };
  const Case cases[] = {
      {"unknown key ignored", R"({"pageNumber":1,"status":"failed","updatedAt":"1","extra":[1,{}]})", true},
      {"nulls read as none",
       R"({"pageNumber":1,"status":"failed","resultKind":null,"translatedPdfPath":null,"updatedAt":"1"})", true},
      {"missing updatedAt", R"({"pageNumber":1,"status":"failed"})", false},
      {"null status", R"({"pageNumber":1,"status":null,"updatedAt":"1"})", false},
      {"count too wide", R"({"pageNumber":1,"status":"failed","sourceUnitCount":4294967296,"updatedAt":"1"})", false},
      {"negative", R"({"pageNumber":1,"status":"failed","sourceChars":-1,"updatedAt":"1"})", false},
      {"repeated key", R"({"pageNumber":1,"pageNumber":1,"status":"failed","updatedAt":"1"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(job() / "pdf_pages.en.json", state_json("en", 2, c.page));
    auto state = load_pdf_page_state(job(), 1, LangKey("en"), platform::process_environment());
    EXPECT_EQ(state.has_value(), c.ok) << (state ? "" : state.error());
    if (!state) {
      // The message has to name the file; the parser's own detail after the colon is not pinned.
      EXPECT_TRUE(state.error().starts_with("JSON 文件格式错误 " + (job() / "pdf_pages.en.json").string() + ": "));
    }
  }
}

// The save works on a copy, so a run in progress can write its state without its live pages
// falling back to pending in memory.
TEST_F(PageStateTest, SavingResetsActivePagesInTheFileOnly) {
  PdfPageTranslationState state{2, 3, "zh-CN", {}};
  record_page_outcome(state, 1, PageStatus::Translated, "translated-pages/zh-CN/page-0001.pdf", std::nullopt,
                      "run-pdf-1", platform::process_environment());
  set_page_unit_stats(state, 1, pdf_pages::PageResultKind::Partial, 5, 3, 2, 100, 90);
  set_page_artifact_compression(state, 1, pdf_pages::ArtifactCompression::Fast, 1234, std::nullopt);
  record_page_outcome(state, 2, PageStatus::Failed, std::nullopt, "boom", "run-pdf-1", platform::process_environment());
  // Page 3 is a copy of the finished page 1 turned active, so it still carries a path and counts
  // that the reset must clear from the file.
  state.pages.push_back(state.pages[0]);
  state.pages.back().page_number = 3;
  state.pages.back().status = PageStatus::Translating;
  // A version other than 2 in memory shows that the file gets the current schema number whatever
  // the state says.
  state.schema_version = 9;

  ASSERT_TRUE(save_pdf_page_state(job(), LangKey(state.target_lang), state, platform::process_environment()));
  EXPECT_EQ(state.pages[2].status.text(), "translating");
  EXPECT_EQ(state.schema_version, 9u);

  const std::string text = read_file(job() / "pdf_pages.zh-CN.json");
  EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"sourcePageCount\": 3,\n")) << text;
  auto back = load_pdf_page_state(job(), 3, LangKey("zh-CN"), platform::process_environment());
  ASSERT_TRUE(back) << back.error();
  // Whole records are compared, including updated_at: pages that need no reset go through saving
  // and loading without a new time stamp.
  EXPECT_EQ(back->pages[0], state.pages[0]);
  EXPECT_EQ(back->pages[1], state.pages[1]);
  EXPECT_EQ(back->pages[2].status.text(), "pending");
  EXPECT_EQ(back->pages[2].translated_pdf_path, std::nullopt);

  // Optional keys are left out or written null as the record says.
  const std::string compact = serialize_pdf_page_state_compact(*back);
  // If page 2 were missing, find would return npos and substr would throw, which fails the test.
  // The expected prefix stops before the time value because that comes from the real clock.
  const std::string failed_page = compact.substr(compact.find("{\"pageNumber\":2"));
  EXPECT_TRUE(failed_page.starts_with(
      R"({"pageNumber":2,"status":"failed","resultKind":"failed","translatedPdfPath":null,"artifactVersion":null,"error":"boom","updatedAt":")"))
      << failed_page;
  EXPECT_NE(compact.find(R"("artifactCompression":"fast","artifactBytes":1234,"error":null,)"), std::string::npos);
}

// Pages arrive as 7, 1, 5 and must be stored as 1, 5, 7, so a new record is inserted at its sorted
// place rather than appended.
TEST(PageRecordOutcome, StatusesPathsAndOrder) {
  PdfPageTranslationState state{2, 9, "en", {}};
  record_page_outcome(state, 7, PageStatus::Translated, "p7.pdf", std::nullopt, "r1", platform::process_environment());
  record_page_outcome(state, 1, PageStatus::Queued, std::nullopt, std::nullopt, std::nullopt,
                      platform::process_environment());
  record_page_outcome(state, 5, PageStatus::Translated, "p5.pdf", std::nullopt, "r1", platform::process_environment());
  ASSERT_EQ(state.pages.size(), 3u);
  EXPECT_EQ(state.pages[0].page_number, 1u);
  // Queued is an active status and is recorded as pending, with no result kind, because the record
  // keeps only outcomes.
  EXPECT_EQ(state.pages[0].status.text(), "pending");
  EXPECT_EQ(state.pages[0].result_kind, std::nullopt);
  EXPECT_EQ(state.pages[1].page_number, 5u);
  EXPECT_EQ(state.pages[2].page_number, 7u);
  EXPECT_EQ(state.pages[2].artifact_compression, pdf_pages::ArtifactCompression::Fast);
  // The artifact version is the time stamp of the same update, so it changes whenever a page gets
  // a new PDF.
  EXPECT_EQ(state.pages[2].artifact_version, state.pages[2].updated_at);

  // Translated again: in place, counts kept, compression back to "fast", bytes kept.
  set_page_unit_stats(state, 7, pdf_pages::PageResultKind::Translated, 4, 4, 0, 40, 38);
  set_page_artifact_compression(state, 7, pdf_pages::ArtifactCompression::Compressed, 99, "old");
  record_page_outcome(state, 7, PageStatus::Translated, "p7b.pdf", std::nullopt, "r2", platform::process_environment());
  EXPECT_EQ(state.pages.size(), 3u);
  EXPECT_EQ(state.pages[2].translated_pdf_path, "p7b.pdf");
  EXPECT_EQ(state.pages[2].source_unit_count, 4u);
  EXPECT_EQ(state.pages[2].artifact_compression, pdf_pages::ArtifactCompression::Fast);
  EXPECT_EQ(state.pages[2].artifact_bytes, 99u);
  EXPECT_EQ(state.pages[2].last_run_id, "r2");

  // Failed without a path: counts, path and every artefact field cleared.
  record_page_outcome(state, 7, PageStatus::Failed, std::nullopt, "bad", std::nullopt, platform::process_environment());
  // The reference points into the vector and stays valid only while no page is inserted, so it is
  // taken after the outcome has been recorded.
  const PdfPageTranslation& failed = state.pages[2];
  EXPECT_EQ(failed.result_kind, pdf_pages::PageResultKind::Failed);
  EXPECT_EQ(failed.source_unit_count, std::nullopt);
  EXPECT_EQ(failed.translated_pdf_path, std::nullopt);
  EXPECT_EQ(failed.artifact_version, std::nullopt);
  EXPECT_EQ(failed.artifact_compression, std::nullopt);
  EXPECT_EQ(failed.artifact_bytes, std::nullopt);
  EXPECT_EQ(failed.error, "bad");
  // The run id is overwritten even by an absent one; the earlier "r2" does not linger.
  EXPECT_EQ(failed.last_run_id, std::nullopt);

  // Setters never create a page.
  set_page_unit_stats(state, 4, pdf_pages::PageResultKind::Translated, 1, 1, 0, 1, 1);
  set_page_artifact_compression(state, 4, pdf_pages::ArtifactCompression::Fast, 1, std::nullopt);
  EXPECT_EQ(state.pages.size(), 3u);
}

TEST(PageStateSummary, Labels) {
  // Builds a state with the given page count and one page per status text, numbered from 1. The
  // list may be shorter or longer than the count, which the cases below use.
  auto with = [](std::uint32_t count, std::vector<const char*> statuses) {
    PdfPageTranslationState s{2, count, "en", {}};
    std::uint32_t n = 0;
    for (const char* st : statuses) {
      PdfPageTranslation page;
      page.page_number = ++n;
      page.status = Recorded<PageStatus>::from_text(st);
      s.pages.push_back(page);
    }
    return summarize_pdf_page_state(s);
  };
  // Zero pages is untranslated, although zero translated pages would equal the count.
  EXPECT_EQ(with(0, {}).status, "untranslated");
  // Three translated pages reach the count of 3, so the extra failed page does not change the
  // label.
  EXPECT_EQ(with(3, {"translated", "translated", "translated", "failed"}).status, "translated");
  // With only 2 of 3 pages translated, one failed page decides the label.
  auto failed = with(3, {"translated", "translated", "failed"});
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.translated_pages, 2u);
  EXPECT_EQ(failed.failed_pages, 1u);
  EXPECT_EQ(with(3, {"pending"}).status, "untranslated");
}

}  // namespace
}  // namespace velmora::pdf_pages
