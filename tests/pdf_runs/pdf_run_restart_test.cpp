// Starts after a finished PDF run write nothing: the job's files keep their bytes and times
// through further starts, listings and loads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <string>

#include "pdf_pages/pdf_pages_support.h"
#include "pdf_runs/dev_pack.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "velmora_jobs/import_invoke_support.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;
using jobs::testing_support::at;
using jobs::testing_support::invoke;
using jobs::testing_support::request;
using jobs::testing_support::str;

// Sets both how many labelled pages the PDF gets and the selection sent to the run, here "1-36",
// so the run covers the whole document.
constexpr int kPages = 36;

// A file that cannot be opened reads as an empty string, so the caller sees no error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir`: its kind, bytes and modification time.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lstat describes a symbolic link itself, not its target. An entry that vanishes between the
    // listing and this call is left out of the map.
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    // The nanoseconds let a rewrite with the same bytes show even within one second. They are not
    // zero-padded (5 s and 7 ns give "5.7"), which is enough because these strings are only
    // compared for equality. Folders carry just this time.
    std::string seen = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) seen += " " + read_file(entry.path());
    out[fs::relative(entry.path(), dir).string()] = std::move(seen);
  }
  return out;
}

TEST(PdfRunRestart, StartsAfterAFinishedRunChangeNoFileOfTheJob) {
  // The process id keeps test processes running at the same time apart; the removal below clears
  // what an earlier process with the same id left.
  const fs::path root = fs::temp_directory_path() / ("velmora-pdfrestart-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::vector<std::string> labels;
  for (int i = 1; i <= kPages; ++i)
    labels.push_back("Step " + std::to_string(i) + " checks the cable before power on.");
  pdf_pages::testing_support::write_labelled_pdf(root / "steps.pdf", labels);
  test::lay_out_development_pack(root / "data", root);
  // As users have it: finished pages are recompressed in the background.
  ::unsetenv("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION");
  auto imported =
      invoke(root, request("import_velmora_document_from_path", jobs::testing_support::path_args(root / "steps.pdf")));
  // The size is tested first, so an empty answer list fails the assertion without being indexed,
  // in the condition and in the message alike.
  ASSERT_TRUE(imported.size() == 1 && imported[0].ok) << (imported.empty() ? "" : imported[0].err);
  const std::string job = str(at(*imported[0].ok, {"job", "id"}));

  auto server = peers::RwkvBatchServer::start().value();
  json::Object a;
  a.emplace("jobId", json::Value(job));
  a.emplace("pageSelection", json::Value("1-" + std::to_string(kPages)));
  a.emplace("targetLang", json::Value("zh-CN"));
  a.emplace("rwkvBaseUrl", json::Value(server->base_url()));
  a.emplace("providerId", json::Value("rwkv-lightning-contents"));
  a.emplace("timeoutMs", json::Value(std::uint64_t{20000}));
  auto ran = invoke(root, request("translate_velmora_pdf_pages", std::move(a)));
  ASSERT_TRUE(ran.size() == 1 && ran[0].ok) << (ran.empty() ? "" : ran[0].err);

  json::Object load;
  load.emplace("jobId", json::Value(job));
  // Two requests joined into one input: each start answers the listing first, then the load.
  const std::string start = request("list_velmora_jobs") + request("load_velmora_job", load);
  // The first start after the run may still finish what the run left (its recompression).
  ASSERT_EQ(invoke(root, start).size(), 2u);
  const fs::path job_dir = root / "data" / "com.velmora.desktop" / "jobs" / job;
  // Taken once, outside the loop, so every round is held against the same state and a change made
  // in any round still shows in the later ones.
  const auto before = snapshot(job_dir);
  // Shows that the snapshot looks at the folder the run wrote to; a comparison without the run's
  // page record would prove little.
  ASSERT_TRUE(before.contains("pdf_pages.zh-CN.json"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto answers = invoke(root, start);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].ok && answers[1].ok) << answers[0].err << answers[1].err;
    const auto after = snapshot(job_dir);
    // This pass finds new and changed entries; only the reverse pass below can find missing ones.
    for (const auto& [name, seen] : after) {
      auto it = before.find(name);
      EXPECT_TRUE(it != before.end() && it->second == seen) << name << (it == before.end() ? " appeared" : " changed");
    }
    for (const auto& [name, seen] : before) EXPECT_TRUE(after.contains(name)) << name << " went away";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::pdf_runs
