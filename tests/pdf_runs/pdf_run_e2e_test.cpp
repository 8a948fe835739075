// A PDF translated page by page through tools/velmora-invoke, with the development engine of
// tools/engine-pack as the engine worker's engine and the model server stand-ins as providers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "peers/batch_chat_server/batch_chat_server.h"
#include "peers/llama_server/llama_server.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "velmora_jobs/import_invoke_support.h"
#include "velmora_jobs/pdf_pages_support.h"

namespace velmora::pdf {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::len;
using jobs::testing_support::request;
using jobs::testing_support::str;

class PdfRunEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("velmora-pdfrun-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The development engine run from the source tree, as the built pack runs it.
    const fs::path python =
        root_ / "data" / "com.velmora.desktop" / "pdf2zh-sidecar" / "pack" / "linux-x64" / "python" / "bin" / "python";
    fs::create_directories(python.parent_path());
    std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << VELMORA_SOURCE_DIR
                          << "/tools/engine-pack' exec /usr/bin/python3 \"$@\"\n";
    ::chmod(python.c_str(), 0755);
    std::ofstream(root_ / "layout.onnx") << "model";
    ::setenv("VELMORA_PDF2ZH_BIN", python.c_str(), 1);
    ::setenv("VELMORA_DOCLAYOUT_MODEL", (root_ / "layout.onnx").c_str(), 1);
    ::setenv("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "0", 1);
    std::vector<std::string> labels;
    for (int i = 1; i <= 5; ++i) labels.push_back("Chapter " + std::to_string(i) + " explains the installation steps.");
    testing_support::write_labelled_pdf(root_ / "manual.pdf", labels);
    auto imported = invoke(root_, request("import_velmora_document_from_path",
                                          jobs::testing_support::path_args(root_ / "manual.pdf")));
    ASSERT_EQ(imported.size(), 1u);
    ASSERT_TRUE(imported[0].ok) << imported[0].err;
    job_ = str(at(*imported[0].ok, {"job", "id"}));
  }
  void TearDown() override {
    for (const char* var : {"VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL", "VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION"}) {
      ::unsetenv(var);
    }
    fs::remove_all(root_);
  }

  json::Object translate_args(std::string selection, std::string base_url, std::string provider) const {
    json::Object a;
    a.emplace("jobId", json::Value(job_));
    a.emplace("pageSelection", json::Value(std::move(selection)));
    a.emplace("targetLang", json::Value("zh-CN"));
    a.emplace("rwkvBaseUrl", json::Value(std::move(base_url)));
    a.emplace("providerId", json::Value(std::move(provider)));
    a.emplace("timeoutMs", json::Value(std::uint64_t{20000}));
    return a;
  }
  json::Object export_args(const fs::path& target) const {
    json::Object a;
    a.emplace("jobId", json::Value(job_));
    a.emplace("targetLang", json::Value("zh-CN"));
    a.emplace("targetPath", json::Value(target.string()));
    return a;
  }
  static std::vector<std::string> statuses(const json::Value& state) {
    std::vector<std::string> out;
    for (const json::Value& page : at(state, {"pages"}).as_array()) out.push_back(str(at(page, {"status"})));
    return out;
  }

  fs::path root_;
  std::string job_;
};

TEST_F(PdfRunEndToEnd, BatchCompletionsStandInTranslatesARangeThenTheRestAndTheExportHoldsIt) {
  auto server = peers::RwkvBatchServer::start().value();
  const fs::path exported = root_ / "out" / "manual.zh.pdf";
  fs::create_directories(exported.parent_path());
  auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                       translate_args("2-3", server->base_url(), "rwkv-lightning-contents")) +
                                   request("translate_velmora_pdf_pages",
                                           translate_args("1-5", server->base_url(), "rwkv-lightning-contents")) +
                                   request("export_velmora_translated_pdf", export_args(exported)));
  ASSERT_EQ(answers.size(), 3u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_EQ(statuses(*answers[0].ok), (std::vector<std::string>{"translated", "translated"}));
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  EXPECT_EQ(statuses(*answers[1].ok), std::vector<std::string>(5, "translated"));
  ASSERT_TRUE(answers[2].ok) << answers[2].err;
  // The second run sent only the three pages the first left.
  std::size_t texts = 0;
  for (const auto& r : server->requests()) texts += r.contents.size();
  EXPECT_EQ(texts, 5u);
  EXPECT_EQ(testing_support::qpdf_page_count(exported), 5);
  const std::string page2 = testing_support::page_text(exported, 2);
  EXPECT_EQ(page2.find("Chapter 2 explains"), std::string::npos) << page2;
  EXPECT_NE(page2.find("Chapter"), std::string::npos) << page2;
}

TEST_F(PdfRunEndToEnd, ChatProvidersTranslateEveryPageOfTheirWindows) {
  auto llama = peers::LlamaServer::start().value();
  auto chat = peers::BatchChatServer::start().value();
  auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                       translate_args("1-2", llama->base_url(), "llama-cpp-chat-completions")) +
                                   request("translate_velmora_pdf_pages",
                                           translate_args("3-5", chat->base_url(), "rwkv-mobile-batch-chat")));
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  ASSERT_TRUE(answers[1].ok) << answers[1].err;
  EXPECT_EQ(statuses(*answers[1].ok), std::vector<std::string>(5, "translated"));
  EXPECT_EQ(llama->request_count(), 2u);
  EXPECT_EQ(chat->requests_to("/v1/batch/chat").size(), 1u);
}

TEST_F(PdfRunEndToEnd, AServerFailureFailsTheRunAndKeepsCommittedPages) {
  auto server = peers::RwkvBatchServer::start().value();
  peers::RwkvReplyScript broken;
  broken.status = 500;
  broken.body = "{\"error\":\"boom\"}";
  server->set_default(broken);
  auto answers = invoke(root_, request("translate_velmora_pdf_pages",
                                       translate_args("1", server->base_url(), "rwkv-lightning-contents")));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].err.starts_with("PDF 译文生成失败：")) << answers[0].err;
  EXPECT_NE(answers[0].err.find("500"), std::string::npos) << answers[0].err;
  std::ifstream run_file(root_ / "data" / "com.velmora.desktop" / "jobs" / job_ / "pdf_run.zh-CN.json");
  std::string run((std::istreambuf_iterator<char>(run_file)), {});
  EXPECT_NE(run.find("\"state\": \"failed\""), std::string::npos) << run;
}

}  // namespace
}  // namespace velmora::pdf
