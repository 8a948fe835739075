// test_home.h: a temporary home for the PDF run tests, and a headless shell that records events;
// PdfRunCommands adds the commands a run goes through, a dispatcher and the RWKV stand-in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/headless_shell.h"
#include "commands/dispatcher.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf_pages/page_commands.h"
#include "pdf_pages/pdf_pages_support.h"
#include "pdf_runs/commands.h"
#include "pdf_runs/dev_pack.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shared/dispatch_json.h"
#include "shared/temp_home.h"
#include "shared/test_environment.h"
#include "velmora_jobs/commands.h"
#include "velmora_jobs/document_commands.h"

namespace velmora::pdf_runs::test {

namespace fs = std::filesystem;

struct RecordedEvent {
  std::string name;
  std::string payload;  // compact JSON
};

class PdfRunHome : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = velmora::test::make_temp_home("velmora-pdfruns");
    shell_ = std::make_unique<app::HeadlessShell>();
    shell_->use_environment(env_);
    shell_->set_text_event_sink([this](std::string_view name, std::string_view payload) {
      std::lock_guard guard(mutex_);
      events_.push_back({std::string(name), std::string(payload)});
    });
  }
  void TearDown() override {
    shell_.reset();
    fs::remove_all(root_);
  }
  std::vector<RecordedEvent> events(std::string_view name = {}) {
    std::lock_guard guard(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }

  fs::path root_;
  // The settings of the runs in this process.
  velmora::test::TestEnvironment env_;
  std::unique_ptr<app::HeadlessShell> shell_;
  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

// The job store, document, PDF page and PDF run commands behind one dispatcher, and the RWKV batch
// service stand-in the runs translate with. A fixture's SetUp calls this one first, then sets its
// environment and lays out its engine pack (both are read when a run starts).
class PdfRunCommands : public PdfRunHome {
 protected:
  void SetUp() override {
    PdfRunHome::SetUp();
    jobs::register_job_store_commands(registry_);
    jobs::register_document_commands(registry_);
    register_pdf_run_commands(registry_);
    pdf_pages::register_pdf_page_commands(registry_,
                                          [](const commands::AppHandle&) { return std::optional<fs::path>(); });
    dispatcher_ = std::make_unique<commands::Dispatcher>(*shell_, registry_);
    server_ = peers::RwkvBatchServer::start().value();
  }
  void TearDown() override {
    // Ends the held requests that abandoned unit tasks still wait on.
    server_->stop();
    (void)managed_pdf2zh::stop_pdf2zh_worker(*shell_);
    shell_->worker_pools().shutdown();
    dispatcher_.reset();
    forget_development_pack();
    PdfRunHome::TearDown();
  }

  std::future<std::string> invoke(std::string name, const std::string& args_json) {
    return velmora::test::dispatch_json(*dispatcher_, std::move(name), args_json);
  }
  std::string call(std::string name, const std::string& args_json) { return invoke(std::move(name), args_json).get(); }

  // "Section N describes the settings page." for N in 1..count.
  static std::vector<std::string> settings_page_labels(int count) {
    std::vector<std::string> labels;
    for (int i = 1; i <= count; ++i) labels.push_back("Section " + std::to_string(i) + " describes the settings page.");
    return labels;
  }
  // Imports guide.pdf, one page a label; answers the job's id (empty, with a failure, when the
  // import fails).
  std::string import_pdf(const std::vector<std::string>& labels) {
    pdf_pages::testing_support::write_labelled_pdf(root_ / "guide.pdf", labels);
    auto imported = json::parse(
        call("import_velmora_document_from_path", R"({"path":")" + (root_ / "guide.pdf").string() + R"("})"));
    if (!imported || !imported->find("job")) {
      ADD_FAILURE() << "import failed";
      return {};
    }
    return imported->find("job")->find("id")->as_string();
  }
  // The job's folder, or empty when there is none.
  fs::path job_dir(const std::string& job) const {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_directory() && entry.path().filename() == job) return entry.path();
    }
    return {};
  }
  // The arguments of translate_velmora_pdf_pages into zh-CN through the stand-in.
  std::string translate_args(const std::string& job, std::string_view selection) const {
    return R"({"jobId":")" + job + R"(","pageSelection":")" + std::string(selection) +
           R"(","targetLang":"zh-CN","rwkvBaseUrl":")" + server_->base_url() +
           R"(","providerId":"rwkv-lightning-contents","timeoutMs":30000})";
  }

  commands::CommandRegistry registry_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<peers::RwkvBatchServer> server_;
};

}  // namespace velmora::pdf_runs::test
