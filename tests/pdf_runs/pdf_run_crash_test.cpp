// A PDF run killed with SIGKILL at random moments and started again until it ends: committed
// pages stay committed and are not sent again, the result reads like an uninterrupted run's, and
// the starts leave nothing the killed programs left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include "pdf_runs/dev_pack.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/process.h"
#include "shared/wait_for.h"
#include "velmora_jobs/store/crash_leftovers.h"
#include "velmora_jobs/import_invoke_support.h"
#include "pdf_pages/pdf_pages_support.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::request;
using jobs::testing_support::str;

constexpr int kPages = 12;

struct Home {
  fs::path root;
  std::string job;
};

Home make_home(const std::string& name) {
  Home h{fs::temp_directory_path() / ("velmora-pdfcrash-" + std::to_string(::getpid()) + "-" + name), {}};
  fs::remove_all(h.root);
  fs::create_directories(h.root);
  std::vector<std::string> labels;
  for (int i = 1; i <= kPages; ++i)
    labels.push_back("Step " + std::to_string(i) + " checks the cable before power on.");
  pdf_pages::testing_support::write_labelled_pdf(h.root / "steps.pdf", labels);
  auto imported = invoke(
      h.root, request("import_velmora_document_from_path", jobs::testing_support::path_args(h.root / "steps.pdf")));
  EXPECT_EQ(imported.size(), 1u);
  if (!imported.empty() && imported[0].ok) h.job = str(at(*imported[0].ok, {"job", "id"}));
  return h;
}

std::string translate_line(const Home& h, const std::string& base_url) {
  json::Object a;
  a.emplace("jobId", json::Value(h.job));
  a.emplace("pageSelection", json::Value("1-" + std::to_string(kPages)));
  a.emplace("targetLang", json::Value("zh-CN"));
  a.emplace("rwkvBaseUrl", json::Value(base_url));
  a.emplace("providerId", json::Value("rwkv-lightning-contents"));
  a.emplace("timeoutMs", json::Value(std::uint64_t{20000}));
  return request("translate_velmora_pdf_pages", std::move(a));
}

std::vector<std::string> exported_texts(const Home& h) {
  const fs::path out = h.root / "export.pdf";
  json::Object a;
  a.emplace("jobId", json::Value(h.job));
  a.emplace("targetLang", json::Value("zh-CN"));
  a.emplace("targetPath", json::Value(out.string()));
  auto answers = invoke(h.root, request("export_velmora_translated_pdf", std::move(a)));
  EXPECT_TRUE(answers.size() == 1 && answers[0].ok) << (answers.empty() ? "" : answers[0].err);
  std::vector<std::string> texts;
  for (int page = 1; page <= kPages; ++page) texts.push_back(pdf_pages::testing_support::page_text(out, page));
  return texts;
}

TEST(PdfRunKilledAtRandom, ResumesWithoutRedoingCommittedPages) {
  auto server = peers::RwkvBatchServer::start().value();
  peers::RwkvReplyScript answered;
  // Held until the killed program leaves: a kill never races an answer of the stand-in, however
  // a loaded machine stretches the waits.
  peers::RwkvReplyScript held;
  held.hang = true;
  ::setenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2", 1);

  // The uninterrupted run to compare with.
  Home clean = make_home("clean");
  test::lay_out_development_pack(clean.root / "data", clean.root);
  server->set_default(answered);
  auto done = invoke(clean.root, translate_line(clean, server->base_url()));
  ASSERT_TRUE(done.size() == 1 && done[0].ok) << (done.empty() ? "" : done[0].err);
  const std::vector<std::string> expected = exported_texts(clean);
  const std::size_t clean_texts = server->requests().size();

  Home crashed = make_home("crashed");
  test::lay_out_development_pack(crashed.root / "data", crashed.root);
  const std::size_t before = server->requests().size();
  server->set_default(held);
  std::mt19937 random(12345);
  // Each kill lands at a random moment counted from the start (0) or from the first or the
  // second window of texts this attempt sends (1, 2). Only the first window of an attempt
  // counted from the second is answered, so it stays committed and the window the kill cuts off
  // is held; four such attempts commit at most 8 of the 12 pages, so the run cannot end before
  // the last kill.
  constexpr int kKills = 20;
  int kills = 0;
  int after_second_window = 0;
  bool finished = false;
  for (int attempt = 0; attempt < 60 && !finished; ++attempt) {
    int from = -1;
    if (kills < kKills) {
      from = std::uniform_int_distribution<int>(0, 2)(random);
      if (from == 2 && after_second_window == 4) from = 1;
      if (from == 2) ++after_second_window;
      if (from == 2) server->script({answered});
    } else {
      server->set_default(answered);
    }
    process::SpawnOptions o;
    o.program = jobs::testing_support::invoke_program();
    o.set_env = {{"HOME", (crashed.root / "home").string()},
                 {"XDG_DATA_HOME", (crashed.root / "data").string()},
                 {"XDG_CACHE_HOME", (crashed.root / "cache").string()},
                 {"XDG_CONFIG_HOME", (crashed.root / "config").string()}};
    o.stdin_mode = process::Stdio::Pipe;
    o.stdout_mode = process::Stdio::Pipe;
    const std::size_t sent_before = server->request_count();
    auto child = process::spawn(o);
    ASSERT_TRUE(child) << child.error();
    ASSERT_TRUE(child->write_stdin(translate_line(crashed, server->base_url())));
    child->close_stdin();
    if (from >= 0) {
      if (from > 0) {
        ASSERT_TRUE(
            velmora::test::wait_until([&] { return server->request_count() >= sent_before + from; }, 60s,
                                      "window " + std::to_string(from) + " of attempt " + std::to_string(attempt)));
      }
      // From the start the kill spreads over the program's start and its first renders; after a
      // window, over the commit of the answered one and the hold of the next.
      const int spread_ms = from == 0 ? 700 : 300;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, spread_ms)(random)));
      auto status = child->try_wait();
      ASSERT_TRUE(status && !*status) << "attempt " << attempt << " ended before its kill";
      ASSERT_TRUE(child->kill(SIGKILL));
      ++kills;
    }
    auto status = child->wait();
    ASSERT_TRUE(status);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
    finished = status->success() && out.find("\"ok\"") != std::string::npos;
  }
  ::unsetenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE");
  ASSERT_TRUE(finished);
  EXPECT_EQ(kills, kKills);

  // Every unit was sent at least once; a page was sent again only by a window a kill interrupted.
  std::map<std::string, int> sends;
  auto requests = server->requests();
  std::size_t crashed_texts = 0;
  for (std::size_t i = before; i < requests.size(); ++i) {
    for (const std::string& text : requests[i].contents) {
      ++sends[text];
      ++crashed_texts;
    }
  }
  std::cout << "  kills: " << kills << ", texts sent: " << crashed_texts << " in " << requests.size() - before
            << " requests (uninterrupted: " << clean_texts << " requests)\n";
  EXPECT_EQ(sends.size(), static_cast<std::size_t>(kPages));
  EXPECT_LE(crashed_texts, clean_texts + static_cast<std::size_t>(kills) * 2);
  EXPECT_EQ(exported_texts(crashed), expected);
  // The starts after the kills swept what the killed programs left: temporary files, trash
  // entries, and the engine scratch folders of dead processes.
  for (const auto& e : fs::recursive_directory_iterator(crashed.root / "data")) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(jobs::is_temporary_leftover_name(name) || e.path().parent_path().filename() == ".trash" ||
                 e.path().parent_path().filename() == "pdf-engine-scratch")
        << "left over: " << e.path();
  }

  test::forget_development_pack();
  server->stop();
  fs::remove_all(clean.root);
  fs::remove_all(crashed.root);
}

}  // namespace
}  // namespace velmora::pdf_runs
