// A real pdfTeX manual translated on every page through velmora-invoke (the development engine,
// the RWKV batch stand-in echoing the source) and exported: the export stays compact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pdf_runs/dev_pack.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "shared/temp_home.h"
#include "velmora_jobs/import_invoke_support.h"
#include "pdf_pages/pdf_pages_support.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::request;
using jobs::testing_support::str;

// From libtasn1-doc (scripts/setup installs it).
const fs::path kManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

class PdfExportSize : public ::testing::Test {
 protected:
  void TearDown() override {
    test::forget_development_pack();
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(PdfExportSize, AFullyTranslatedManualExportsAtMostTwiceItsSource) {
  if (!fs::exists(kManual)) GTEST_SKIP() << kManual << " is missing: run scripts/setup";
  root_ = velmora::test::make_temp_home("velmora-export-size");
  const fs::path& root = root_;
  test::lay_out_development_pack(root / "data", root);
  auto server = peers::RwkvBatchServer::start().value();

  auto imported = invoke(root, request("import_velmora_document_from_path", jobs::testing_support::path_args(kManual)));
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_TRUE(imported[0].ok) << imported[0].err;
  const std::string job = str(at(*imported[0].ok, {"job", "id"}));
  const int pages = pdf_pages::testing_support::qpdf_page_count(kManual);
  ASSERT_GT(pages, 0);

  json::Object translate;
  translate.emplace("jobId", json::Value(job));
  translate.emplace("pageSelection", json::Value("1-" + std::to_string(pages)));
  translate.emplace("targetLang", json::Value("zh-CN"));
  translate.emplace("rwkvBaseUrl", json::Value(server->base_url()));
  translate.emplace("providerId", json::Value("rwkv-lightning-contents"));
  translate.emplace("timeoutMs", json::Value(std::uint64_t{60000}));
  const fs::path exported = root / "out" / "libtasn1.zh-CN.pdf";
  json::Object target;
  target.emplace("jobId", json::Value(job));
  target.emplace("targetLang", json::Value("zh-CN"));
  target.emplace("targetPath", json::Value(exported.string()));
  auto answers = invoke(root, request("translate_velmora_pdf_pages", std::move(translate)) +
                                  request("export_velmora_translated_pdf", std::move(target)));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  std::size_t translated = 0;
  for (const json::Value& page : at(*answers[0].ok, {"pages"}).as_array()) {
    translated += str(at(page, {"status"})) == "translated" ? 1 : 0;
  }
  // Pages without text come from the source; every page with text is a translated artefact.
  EXPECT_GE(translated, static_cast<std::size_t>(pages) * 3 / 4);

  const auto source_size = fs::file_size(kManual);
  const auto export_size = fs::file_size(exported);
  RecordProperty("source_bytes", std::to_string(source_size));
  RecordProperty("export_bytes", std::to_string(export_size));
  std::printf("source %ju bytes, export %ju bytes (%.2fx), %zu of %d pages translated\n", std::uintmax_t(source_size),
              std::uintmax_t(export_size), double(export_size) / double(source_size), translated, pages);
  EXPECT_LE(export_size, 2 * source_size);
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(exported), pages);
  std::string check = pdf_pages::testing_support::command_output("qpdf --check '" + exported.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;

  server->stop();
}

}  // namespace
}  // namespace velmora::pdf_runs
