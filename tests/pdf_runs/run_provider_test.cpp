/*
 * Checks the choices made from a run's settings: which provider serves it, how many pages go into
 * a chunk and which source language is used. An exact provider id fixes the provider kind, and
 * otherwise the endpoint does. The chunk size also follows the provider id and, for the lightning
 * provider, an environment variable that the test sets and unsets in its own environment object.
 */
#include "pdf_runs/run_provider.h"
#include "shared/test_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velmora::pdf_runs {
namespace {

TEST(ResolvePdfRunProvider, PicksTheKindByExactIdThenByEndpoint) {
  auto lightning = resolve_pdf_run_provider("http://h", std::string("rwkv-lightning-contents"), "", std::nullopt,
                                            std::string("pw"), 5);
  ASSERT_TRUE(std::holds_alternative<BatchCompletionsProvider>(lightning));
  // With the lightning id, an empty endpoint falls back to the default path, and an absent token
  // becomes an empty string.
  EXPECT_EQ(std::get<BatchCompletionsProvider>(lightning).endpoint, "/v1/batch/completions");
  EXPECT_EQ(std::get<BatchCompletionsProvider>(lightning).internal_token, "");
  EXPECT_EQ(std::get<BatchCompletionsProvider>(lightning).body_password, "pw");
  EXPECT_EQ(provider_id_of(resolve_pdf_run_provider("h", std::string("llama-cpp-chat-completions"), "/x", std::nullopt,
                                                    std::nullopt, 1)),
            "llama-cpp-chat-completions");
  EXPECT_EQ(provider_id_of(resolve_pdf_run_provider("h", std::string("rwkv-mobile-batch-chat"), "/x", std::nullopt,
                                                    std::nullopt, 1)),
            "rwkv-mobile-batch-chat");
  // Upper case is not the id: the endpoint decides.
  EXPECT_EQ(provider_id_of(resolve_pdf_run_provider("h", std::string("RWKV-LIGHTNING-CONTENTS"), "", std::nullopt,
                                                    std::nullopt, 1)),
            "rwkv-mobile-batch-chat");
  // The same unknown id now comes with an endpoint and gives the batch completions kind, which
  // keeps that path; the empty endpoint above gave the mobile kind.
  auto custom =
      resolve_pdf_run_provider("h", std::string("RWKV-LIGHTNING-CONTENTS"), "/v1/x", std::nullopt, std::nullopt, 1);
  EXPECT_EQ(std::get<BatchCompletionsProvider>(custom).endpoint, "/v1/x");
  EXPECT_EQ(provider_id_of(resolve_pdf_run_provider("h", std::nullopt, "", std::nullopt, std::nullopt, 1)),
            "rwkv-mobile-batch-chat");
}

TEST(PdfPageChunkSize, FollowsTheProviderAndTheLightningVariable) {
  velmora::test::TestEnvironment env;
  env.unset("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE");
  std::optional<std::string_view> lightning = kLightningProviderId;
  EXPECT_EQ(pdf_page_chunk_size(lightning, 30, env), 100u);
  // For the lightning provider 30 still gets the large chunk, and 31 already drops to 10.
  EXPECT_EQ(pdf_page_chunk_size(lightning, 31, env), 10u);
  EXPECT_EQ(pdf_page_chunk_size(kLlamaCppProviderId, 5, env), 10u);
  EXPECT_EQ(pdf_page_chunk_size(std::nullopt, 5, env), 10u);
  struct Case {
    const char* value;
    std::uint64_t size;
  } cases[] = {{" 250 ", 250}, {"+7", 7},   {"1500", 1000},
               {"0", 100},     {"-3", 100}, {"12a", 100},
               {"", 100},      {"+", 100},  {"99999999999999999999999", 100}};
  for (const Case& c : cases) {
    env.set("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", c.value);
    // Spaces round the number and a plus sign are accepted, and 1500 is capped at 1000. Zero, a
    // negative number, trailing letters, an empty value, a lone sign and a number too large to
    // parse all fall back to 100.
    EXPECT_EQ(pdf_page_chunk_size(lightning, 25, env), c.size) << c.value;
    EXPECT_EQ(pdf_page_chunk_size(kMobileBatchChatProviderId, 25, env), 10u) << c.value;
  }
  env.unset("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE");
}

// Only the exact text auto means no language; Auto and a padded auto pass through unchanged,
// without trimming or case folding.
TEST(SourceLanguage, AutoMeansNoneAndNoneMeansEnglish) {
  EXPECT_EQ(normalize_auto_source_lang(std::string("auto")), std::nullopt);
  EXPECT_EQ(normalize_auto_source_lang(std::string("Auto")), "Auto");
  EXPECT_EQ(normalize_auto_source_lang(std::string(" auto ")), " auto ");
  EXPECT_EQ(default_source_lang(std::nullopt), "en");
  EXPECT_EQ(default_source_lang(std::string("ja")), "ja");
}

}  // namespace
}  // namespace velmora::pdf_runs
