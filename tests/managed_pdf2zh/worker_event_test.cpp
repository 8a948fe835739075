// Reading the engine worker's protocol lines: what reads, what makes the whole line unreadable.
#include <gtest/gtest.h>

#include "managed_pdf2zh/worker_event.h"

namespace velmora::managed_pdf2zh {
namespace {

// Single protocol lines go through parse_worker_event, and the tests look at the fields of the
// event or at a part of the error text. The first test holds what is tolerated: unknown keys, null
// or absent optional fields, and a line break at the end. The second holds that one bad value
// spoils the whole line, so the caller gets an error and no half-filled event.
TEST(WorkerEventReader, ReadsTheFieldsItKnowsAndSkipsTheRest) {
  auto ready = parse_worker_event(
      R"({"event": "ready", "importMs": 812, "yoloWarmupMs": null, "yoloWarmupStatus": "completed", )"
      R"("yoloWarmupDevice": "onnx", "capabilities": {"contractVersion": 2, "engineRevision": 1}, )"
      R"("cachedOwnerKeys": ["job-b", "job-a"]})");
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(ready->event, "ready");
  EXPECT_EQ(ready->import_ms, 812u);
  // An explicit null reads the same as a key that is not there, like id below.
  EXPECT_EQ(ready->yolo_warmup_ms, std::nullopt);
  ASSERT_TRUE(ready->capabilities.has_value());
  EXPECT_TRUE(ready->capabilities->is_object());
  // The keys keep the order of the line: "job-b" stays ahead of "job-a".
  EXPECT_EQ(ready->cached_owner_keys, (std::vector<std::string>{"job-b", "job-a"}));
  EXPECT_EQ(ready->id, std::nullopt);

  // The unknown key holds nested arrays and objects, so the reader has to skip a whole value, not
  // just one token.
  auto pong = parse_worker_event(R"({"id": "wjob-1", "event": "pong", "extra": {"a": [1, {"b": null}]}})");
  ASSERT_TRUE(pong.has_value()) << pong.error();
  EXPECT_EQ(pong->id, "wjob-1");

  // The line still carries its "\r\n", which is accepted, whereas other text after the object is
  // an error in the table below.
  auto stage = parse_worker_event(
      "{\"id\": \"wjob-2\", \"event\": \"stage\", \"stage\": \"renderPdfWindow\", \"status\": \"completed\", "
      "\"durationMs\": 12, \"details\": {\"pageCount\": 1}}\r\n");
  ASSERT_TRUE(stage.has_value()) << stage.error();
  EXPECT_EQ(stage->event, "stage");

  auto page = parse_worker_event(
      R"({"id": "wjob-3", "event": "page_result", "pageResult": {"pageNumber": 2, "status": "no_text", )"
      R"("sourceUnitCount": 0, "translatedUnitCount": 0, "sourceChars": 0, "translatedChars": 0, )"
      R"("emptyTranslationCount": 0, "placeholderMismatchCount": 0}})");
  ASSERT_TRUE(page.has_value()) << page.error();
  ASSERT_TRUE(page->page_result.has_value());
  // This count is absent from the line and falls back to 0, while a missing emptyTranslationCount
  // is refused below.
  EXPECT_EQ(page->page_result->fallback_unit_count, 0u);

  auto warming = parse_worker_event(R"({"event": "warming", "step": 1, "totalSteps": 2, "label": "加载 PDF engine"})");
  ASSERT_TRUE(warming.has_value()) << warming.error();
  EXPECT_EQ(warming->step, 1u);
  EXPECT_EQ(warming->label, "加载 PDF engine");
}

TEST(WorkerEventReader, UnreadableLines) {
  // message_part only has to occur somewhere in the error, so the position details of a message
  // may change without breaking a row.
  const struct {
    const char* name;
    std::string line;
    const char* message_part;
  } cases[] = {
      {"fraction in a count", R"({"event": "ready", "yoloWarmupMs": 12.5})", "u64"},
      {"digit as a string", R"({"event": "warming", "step": "1", "totalSteps": 2})", "u32"},
      {"no event", R"({"id": "wjob-1"})", "missing field `event`"},
      {"event null", R"({"event": null})", "invalid type"},
      {"event twice", R"({"event": "pong", "event": "pong"})", "duplicate field `event`"},
      {"not JSON", "hello", ""},
      {"an array", R"(["wjob-1", "pong"])", "struct WorkerEvent"},
      {"trailing text", R"({"event": "pong"} x)", "trailing characters"},
      {"page result without emptyTranslationCount",
       R"({"event": "page_result", "pageResult": {"pageNumber": 2, "status": "no_text", "sourceUnitCount": 0, )"
       R"("translatedUnitCount": 0, "sourceChars": 0, "translatedChars": 0, "placeholderMismatchCount": 0}})",
       "missing field `emptyTranslationCount`"},
      {"timings without cacheReset",
       R"({"id": "wjob-1", "event": "prepared_pdf_window", "timingsMs": {"total": 1, "fontAssets": 0, )"
       R"("prepareDocument": 0, "layout": 0, "unitCollection": 0, "other": 1}})",
       "missing field `cacheReset`"},
      {"not UTF-8", std::string("{\"event\": \"pong\", \"id\": \"\xff\"}"), "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_worker_event(c.line);
    // Ends the table at the first line that reads, as there is then no error to look into.
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace velmora::managed_pdf2zh
