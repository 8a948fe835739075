// The journal beside a translation file's entries and beside translation_files.json: readers see
// the list as if every change had rewritten it, torn tails never count, and a whole write folds
// the journal away so that a kill at any step still reads the newest list.
#include <gtest/gtest.h>

#include <fstream>

#include "store_test_support.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/list_journal.h"
#include "velmora_jobs/store/live_runs.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {
namespace {

using testing_support::StoreTest;
namespace fs = std::filesystem;

TranslationSegment entry(std::string id, std::string status, std::optional<std::string> text = std::nullopt) {
  return TranslationSegment{std::move(id), std::move(text), "de", std::move(status), std::nullopt, {}};
}

class ListJournal : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = job_dir("job-j");
    fs::create_directories(dir_ / "translations");
    file_ = dir_ / "translations" / "tr-file-1-de.json";
    ASSERT_TRUE(write_translation_segments_json(file_, base_, machine_store()));
  }
  std::vector<TranslationSegment> read() const {
    return read_translation_segments_json(file_, machine_store().tables).value();
  }
  fs::path journal() const { return journal_path_of(file_); }
  void append_raw(std::string_view bytes) const { std::ofstream(journal(), std::ios::binary | std::ios::app) << bytes; }

  fs::path dir_, file_;
  std::vector<TranslationSegment> base_ = {entry("a", "pending"), entry("b", "pending"), entry("c", "skipped")};
};

TEST_F(ListJournal, ChangesFoldOverTheStoredListInOrder) {
  const std::vector<TranslationSegment> one = {entry("b", "done", "B1")};
  const std::vector<TranslationSegment> two = {entry("a", "failed"), entry("b", "done", "B2"), entry("d", "pending")};
  ASSERT_TRUE(append_translation_segments_change(file_, one, machine_store().tables));
  ASSERT_TRUE(append_translation_segments_change(file_, two, machine_store().tables));
  const std::vector<TranslationSegment> want = {entry("a", "failed"), entry("b", "done", "B2"), entry("c", "skipped"),
                                                entry("d", "pending")};
  EXPECT_EQ(read(), want);
  // The stored file itself is untouched until a whole write.
  EXPECT_EQ(read_json_text(file_).value().find("B2"), std::string::npos);

  ASSERT_TRUE(write_translation_segments_json(file_, want, machine_store()));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(read(), want);
}

// A journal of a few bytes came back with its lines pointing into the text it was read into,
// which the read had moved away: the index was taken as damaged and rebuilt.
TEST_F(ListJournal, AShortJournalReadsBackItsLines) {
  append_raw("R [\"a\"]\n");
  auto tail = read_journal(journal());
  ASSERT_TRUE(tail.has_value()) << tail.error();
  ASSERT_EQ(tail->lines.size(), 1u);
  EXPECT_EQ(tail->lines[0].kind, JournalKind::Remove);
  EXPECT_EQ(tail->lines[0].body, R"(["a"])");
  EXPECT_FALSE(tail->damaged);
}

TEST_F(ListJournal, ATornOrForeignTailIsNotPartOfTheListAndTheNextAppendCutsItOff) {
  ASSERT_TRUE(append_translation_segments_change(file_, std::vector{entry("a", "done", "A")}, machine_store().tables));
  const std::uintmax_t whole = fs::file_size(journal());
  struct Case {
    const char* name;
    std::string tail;
  };
  const Case cases[] = {{"half a line", "P [{\"sourceSegmentId\":\"b\""},
                        {"a line without its line feed", "P []"},
                        {"zeros a power loss left", std::string(64, '\0')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::resize_file(journal(), whole);
    append_raw(c.tail);
    EXPECT_EQ(read()[0].translated_text, "A");
    EXPECT_EQ(read()[1].status, "pending");
  }
  // A new process appends after the last whole line, not behind the torn one.
  ASSERT_TRUE(append_translation_segments_change(file_, std::vector{entry("b", "done", "B")}, machine_store().tables));
  EXPECT_EQ(read()[1].translated_text, "B");
  EXPECT_EQ(read()[0].translated_text, "A");
}

TEST_F(ListJournal, AKillBetweenTheWholeWriteAndTheJournalsRemovalStillReadsTheNewList) {
  ASSERT_TRUE(append_translation_segments_change(file_, std::vector{entry("a", "done", "A")}, machine_store().tables));
  // What a whole write leaves when killed after its "A" line: the old file and the journal.
  std::string body;
  const std::vector<TranslationSegment> newest = {entry("x", "pending")};
  serialize_translation_segments(body, newest, json::Style::Compact);
  append_raw("A " + body + "\n");
  EXPECT_EQ(read(), newest);
}

TEST_F(ListJournal, RecordsFoldTooAndAFileWithoutItsStoredListIsNotRead) {
  VelmoraTranslationFile record = build_translation_file_record("file-1", "de", base_, platform::process_environment());
  ASSERT_TRUE(write_translation_files(dir_, std::vector{record}, machine_store()));
  VelmoraTranslationFile changed = record;
  changed.completed_segments = 2;
  ASSERT_TRUE(append_translation_files_change(dir_, std::vector{changed}, machine_store().tables));
  EXPECT_EQ(read_translation_files(dir_, machine_store().tables).value(), std::vector{changed});

  // A journal left beside a translation file that was deleted does not bring it back.
  fs::remove(file_);
  ASSERT_TRUE(append_translation_segments_change(file_, std::vector{entry("a", "done")}, machine_store().tables));
  EXPECT_FALSE(read_translation_segments_json(file_, machine_store().tables).has_value());
}

}  // namespace
}  // namespace velmora::jobs
