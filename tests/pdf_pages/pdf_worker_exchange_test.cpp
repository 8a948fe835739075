// The records the engine worker returns: which forms read, which fail the whole value.
#include <gtest/gtest.h>

#include "pdf_pages/worker_exchange.h"

namespace velmora::pdf_pages {
namespace {

// A record without fallbackUnitCount, artifactBytes and error, the keys whose defaults are tested
// below. The failing rows are made by replacing pieces of this exact text, so a changed spelling,
// value or key order here must be carried over to them.
constexpr std::string_view kPageResult =
    R"({"pageNumber":3,"status":"translated","artifactPath":"/o/page-0003.pdf","sourceUnitCount":4,)"
    R"("translatedUnitCount":4,"sourceChars":120,"translatedChars":80,"emptyTranslationCount":0,)"
    R"("placeholderMismatchCount":0})";

TEST(PdfPageResultReader, OptionalKeysTakeTheirDefaults) {
  auto read = deserialize_pdf_page_result(kPageResult);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The result has two layers: the outer one says whether the text could be read, the inner one
  // whether it held a record or a JSON null. Both must be checked before the double dereference.
  ASSERT_TRUE(read->has_value());
  const PdfPageResult& r = **read;
  EXPECT_EQ(r.page_number, 3u);
  EXPECT_EQ(r.artifact_path, "/o/page-0003.pdf");
  EXPECT_EQ(r.fallback_unit_count, 0u);
  EXPECT_EQ(r.artifact_bytes, std::nullopt);
  EXPECT_EQ(r.error, std::nullopt);

  // A written null for artifactPath, artifactBytes or error reads like an absent value. The
  // unknown key "extra", with a nested object and list inside it, does not make the record fail.
  auto nulls = deserialize_pdf_page_result(
      R"({"pageNumber":3,"status":"failed","artifactPath":null,"sourceUnitCount":0,"translatedUnitCount":0,)"
      R"("sourceChars":0,"translatedChars":0,"emptyTranslationCount":0,"placeholderMismatchCount":0,)"
      R"("artifactBytes":null,"error":null,"extra":{"a":[1,2]}})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ((*nulls)->artifact_path, std::nullopt);
  EXPECT_EQ((*nulls)->status.text(), "failed");

  // A bare null is a successful read of no record, so the outer layer holds a value and the inner
  // one is empty.
  auto none = deserialize_pdf_page_result("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// Each row breaks one rule; the whole record fails.
TEST(PdfPageResultReader, BrokenRecordsFail) {
  // Gives a copy of the good record with the first occurrence of `from` replaced. `from` must
  // occur in it: otherwise find returns npos and replace throws std::out_of_range. An empty `to`
  // removes a key, and its comma has to go with it to leave valid JSON.
  auto with = [](std::string_view from, std::string_view to) {
    std::string text(kPageResult);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // A key with a default may be left out but not set to null, as fallbackUnitCount shows. The
  // messages separate form from range: 120.0 is an invalid type although it is whole, while -3 and
  // 4294967296 (2^32, one more than a u32 holds) are integers with an invalid value.
  const struct {
    const char* name;
    std::string text;
    const char* message_part;
  } cases[] = {
      {"no emptyTranslationCount", with(R"("emptyTranslationCount":0,)", ""), "missing field `emptyTranslationCount`"},
      {"no placeholderMismatchCount", with(R"(,"placeholderMismatchCount":0)", ""),
       "missing field `placeholderMismatchCount`"},
      {"fallbackUnitCount null", with(R"("sourceChars":120)", R"("sourceChars":120,"fallbackUnitCount":null)"),
       "invalid type"},
      {"repeated key", with(R"("pageNumber":3)", R"("pageNumber":3,"pageNumber":3)"), "duplicate field `pageNumber`"},
      {"fraction", with(R"("sourceChars":120)", R"("sourceChars":120.0)"), "invalid type"},
      {"negative", with(R"("pageNumber":3)", R"("pageNumber":-3)"), "invalid value"},
      {"too wide for u32", with(R"("pageNumber":3)", R"("pageNumber":4294967296)"), "invalid value"},
      {"string count", with(R"("pageNumber":3)", R"("pageNumber":"3")"), "invalid type"},
      {"not an object", std::string(R"("page")"), "struct PdfPageResult"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = deserialize_pdf_page_result(c.text);
    ASSERT_FALSE(read.has_value());
    // Looks for a part of the message, so the wording around it may change without breaking the
    // row.
    EXPECT_NE(read.error().find(c.message_part), std::string::npos) << read.error();
  }
}

TEST(PdfPrepareTimingsReader, AllSevenKeysAreRequiredAndWhole) {
  const std::string full =
      R"({"fontAssets":1,"prepareDocument":2,"layout":3,"unitCollection":4,"total":12,"other":2,"cacheReset":0})";
  auto read = deserialize_pdf_prepare_timings(full);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The initialiser starts with the total, 12, while the JSON text has it fifth. The comparison
  // therefore also shows that keys are matched by name and not by position.
  EXPECT_EQ(**read, (PdfPrepareTimings{12, 1, 2, 3, 4, 2, 0}));

  // The first text lacks cacheReset; the others change the layout value. 12.0 and 1e3 are whole in
  // value but still fail, because a number written with a fraction or an exponent does not count
  // as an integer here.
  for (
      std::string broken :
      {std::string(R"({"fontAssets":1,"prepareDocument":2,"layout":3,"unitCollection":4,"total":12,"other":2})"),
       std::string(
           R"({"fontAssets":1,"prepareDocument":2,"layout":12.5,"unitCollection":4,"total":12,"other":2,"cacheReset":0})"),
       std::string(
           R"({"fontAssets":1,"prepareDocument":2,"layout":12.0,"unitCollection":4,"total":12,"other":2,"cacheReset":0})"),
       std::string(
           R"({"fontAssets":1,"prepareDocument":2,"layout":1e3,"unitCollection":4,"total":12,"other":2,"cacheReset":0})")}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(deserialize_pdf_prepare_timings(broken).has_value());
  }
}

TEST(PreparedPdfRunReader, PagesMayBeEmptyButNotOutOfRange) {
  // A run with nine source pages may list none of them: the empty list is read as it stands and is
  // not checked against sourcePageCount.
  auto empty = deserialize_prepared_pdf_run(
      R"({"preparedRunId":"r1","sourcePageCount":9,"pages":[],"unitCount":0,"sourceChars":0,"persistentLayoutCacheHit":true})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE((*empty)->pages.empty());
  for (const char* pages : {"[-1]", "[4294967296]", "[1.5]", "null"}) {
    SCOPED_TRACE(pages);
    std::string text = std::string(R"({"preparedRunId":"r1","sourcePageCount":9,"pages":)") + pages +
                       R"(,"unitCount":0,"sourceChars":0})";
    EXPECT_FALSE(deserialize_prepared_pdf_run(text).has_value());
  }
}

TEST(PdfTranslationUnitReader, ElementsAreStrict) {
  // Kept without the list brackets, so that the same text serves as the good element here and as
  // the row that is not a list below.
  const std::string unit =
      R"({"unitId":"p1-u0","pageNumber":1,"orderOnPage":0,"sourceText":"Hello","sourceChars":5,"kind":"text",)"
      R"("requiresTranslation":true,"bbox":[1,2,3,4]})";
  auto read = deserialize_pdf_translation_units("[" + unit + "]");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ((*read)->size(), 1u);
  EXPECT_EQ((**read)[0].source_text, "Hello");
  EXPECT_TRUE((**read)[0].requires_translation);

  // An empty list is a present value with no elements, so the outer and inner layers both hold
  // something.
  auto empty = deserialize_pdf_translation_units("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());

  // One bad element fails the whole list. The number 1 and the text "true" are not turned into a
  // boolean, and a repeated unitId is an error even though either value would do as text.
  const struct {
    const char* name;
    std::string text;
  } broken[] = {
      {"repeated unitId",
       R"([{"unitId":"a","unitId":"b","pageNumber":1,"orderOnPage":0,"sourceText":"x","sourceChars":1,"kind":"text","requiresTranslation":true}])"},
      {"no requiresTranslation",
       R"([{"unitId":"a","pageNumber":1,"orderOnPage":0,"sourceText":"x","sourceChars":1,"kind":"text"}])"},
      {"requiresTranslation 1",
       R"([{"unitId":"a","pageNumber":1,"orderOnPage":0,"sourceText":"x","sourceChars":1,"kind":"text","requiresTranslation":1}])"},
      {"requiresTranslation text",
       R"([{"unitId":"a","pageNumber":1,"orderOnPage":0,"sourceText":"x","sourceChars":1,"kind":"text","requiresTranslation":"true"}])"},
      {"an object, not a list", unit},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(deserialize_pdf_translation_units(c.text).has_value());
  }
}

}  // namespace
}  // namespace velmora::pdf_pages
