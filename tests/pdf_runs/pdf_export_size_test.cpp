// Real manuals (a pdfTeX one and a groff + Ghostscript manual page) translated on every page through velmora-invoke
// (the development engine, the RWKV batch stand-in echoing the source or answering Chinese) and exported: the export
// stays compact, carries one program per added face, renders with no font installed and keeps
// its text extractable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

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
using pdf_pages::testing_support::command_output;

// From libtasn1-doc (scripts/setup installs it).
const fs::path kManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
const fs::path kManualPage = "/usr/share/man/man1/tar.1.gz";

// For each face mark of the engine's added fonts, the font program objects its descriptors
// name, read from qpdf's one-object-at-a-time form.
std::map<std::string, std::set<std::string>> programs_per_face(const fs::path& pdf) {
  const std::string qdf = command_output("qpdf --qdf --object-streams=disable '" + pdf.string() + "' - 2>/dev/null");
  std::map<std::string, std::set<std::string>> out;
  for (std::size_t at = qdf.find("/VelmoraFace /"); at != std::string::npos; at = qdf.find("/VelmoraFace /", at + 1)) {
    const std::size_t begin = qdf.rfind(" obj\n", at), end = qdf.find("endobj", at);
    const std::string object = qdf.substr(begin, end - begin);
    const std::size_t name = object.find("/VelmoraFace /") + 14;
    const std::string mark = object.substr(name, object.find_first_of(" \n/>", name) - name);
    const std::size_t file = object.find("/FontFile2 ");
    out[mark].insert(file == std::string::npos ? "" : object.substr(file + 11, object.find(" R", file) - file - 11));
  }
  return out;
}

bool has_cjk(std::string_view utf8) {
  // U+4E00..U+9FFF in UTF-8 start with E4..E9.
  for (unsigned char c : utf8) {
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

struct SizeCase {
  const char* name;
  bool groff;  // the manual page set by groff and Ghostscript, else the pdfTeX manual
  bool chinese;
  double bound;  // the export against its source
};

class PdfExportSize : public ::testing::TestWithParam<SizeCase> {
 protected:
  void TearDown() override {
    test::forget_development_pack();
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_P(PdfExportSize, AFullyTranslatedManualExportsCompactWithOneProgramPerAddedFace) {
  const SizeCase& c = GetParam();
  const fs::path needed = c.groff ? kManualPage : kManual;
  if (!fs::exists(needed)) GTEST_SKIP() << needed << " is missing: run scripts/setup";
  root_ = velmora::test::make_temp_home("velmora-export-size");
  const fs::path& root = root_;
  fs::path manual = kManual;
  if (c.groff) {
    manual = root / "tar.pdf";
    command_output("zcat '" + kManualPage.string() + "' | groff -man -Tps 2>/dev/null | ps2pdf - '" + manual.string() +
                   "' 2>&1");
    ASSERT_TRUE(fs::exists(manual)) << "groff or ghostscript is missing: run scripts/setup";
  }
  test::lay_out_development_pack(root / "data", root);
  auto server = peers::RwkvBatchServer::start().value();
  peers::RwkvReplyScript reply;
  reply.chinese = c.chinese;
  server->set_default(reply);

  auto imported = invoke(root, request("import_velmora_document_from_path", jobs::testing_support::path_args(manual)));
  ASSERT_EQ(imported.size(), 1u);
  ASSERT_TRUE(imported[0].ok) << imported[0].err;
  const std::string job = str(at(*imported[0].ok, {"job", "id"}));
  const int pages = pdf_pages::testing_support::qpdf_page_count(manual);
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

  const auto source_size = fs::file_size(manual);
  const auto export_size = fs::file_size(exported);
  RecordProperty("source_bytes", std::to_string(source_size));
  RecordProperty("export_bytes", std::to_string(export_size));
  std::printf("%s: source %ju bytes, export %ju bytes (%.2fx), %zu of %d pages translated\n", c.name,
              std::uintmax_t(source_size), std::uintmax_t(export_size), double(export_size) / double(source_size),
              translated, pages);
  EXPECT_LE(double(export_size), c.bound * double(source_size));
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(exported), pages);
  std::string check = command_output("qpdf --check '" + exported.string() + "' 2>&1");
  EXPECT_NE(check.find("No syntax or stream encoding errors"), std::string::npos) << check;

  // Every page's copy of a face was united into one program.
  const auto faces = programs_per_face(exported);
  EXPECT_FALSE(faces.empty());
  for (const auto& [mark, programs] : faces) EXPECT_EQ(programs.size(), 1u) << mark;

  // With no font installed both renderers draw every page without a word about fonts, and the
  // translation extracts as text.
  const fs::path empty_fonts = root / "fonts.conf";
  std::ofstream(empty_fonts)
      << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig></fontconfig>\n";
  const fs::path pictures = fs::path(VELMORA_BINARY_DIR) / "e2e-artifacts" / "pdf-export" / c.name;
  fs::create_directories(pictures);
  const std::string env = "FONTCONFIG_FILE='" + empty_fonts.string() + "' ";
  std::string poppler = command_output(env + "pdftoppm -r 40 -png '" + exported.string() + "' '" +
                                       (pictures / "page").string() + "' 2>&1; echo rc=$?");
  EXPECT_NE(poppler.find("rc=0"), std::string::npos) << poppler;
  EXPECT_EQ(poppler.find("font"), std::string::npos) << poppler;
  std::string mupdf = command_output(env + "mutool draw -q -r 20 -o '" + (root / "m-%d.png").string() + "' '" +
                                     exported.string() + "' 2>&1; echo rc=$?");
  EXPECT_NE(mupdf.find("rc=0"), std::string::npos) << mupdf;
  EXPECT_EQ(mupdf.find("font"), std::string::npos) << mupdf;
  if (c.chinese) {
    EXPECT_TRUE(has_cjk(command_output("pdftotext -f 2 -l 2 '" + exported.string() + "' - 2>/dev/null")));
  }
  // The united programs draw what each page's own copy drew: pages of the export look exactly
  // like the page files they came from.
  const fs::path page_files = root / "data" / "com.velmora.desktop" / "jobs" / job / "translated-pages" / "zh-CN";
  auto drawn = [&](const fs::path& pdf, int page) {
    return command_output(env + "pdftoppm -r 30 -gray -f " + std::to_string(page) + " -l " + std::to_string(page) +
                          " -singlefile '" + pdf.string() + "' 2>/dev/null");
  };
  for (int page : {2, 5, pages}) {
    const fs::path file = page_files / fmt::format("page-{:04}.pdf", page);
    if (!fs::exists(file)) continue;
    SCOPED_TRACE(page);
    const std::string own = drawn(file, 1);
    EXPECT_FALSE(own.empty());
    EXPECT_TRUE(own == drawn(exported, page));
  }

  server->stop();
}

INSTANTIATE_TEST_SUITE_P(Answers, PdfExportSize,
                         ::testing::Values(SizeCase{"echo", false, false, 1.5}, SizeCase{"chinese", false, true, 2.0},
                                           SizeCase{"groff_echo", true, false, 1.5},
                                           SizeCase{"groff_chinese", true, true, 2.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::pdf_runs
