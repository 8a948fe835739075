// Installs and exports killed with SIGKILL at random moments: no child outlives the program by a
// second, the next start and the next install leave none of the program's staging or temporary
// names in the data folder (a model's resumable ".part" may stay until the install ends), the
// next install succeeds, and a killed export leaves its target absent or whole.
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "import_invoke_support.h"
#include "managed_rwkv/install_fixture.h"
#include "pdf_pages/pdf_pages_job_support.h"
#include "shared/killed_program.h"
#include "velmora_jobs/store/crash_leftovers.h"
#include "velmora_jobs/store/job_creation.h"
#include "shared/machine_store.h"

namespace velmora::pdf_pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_support;
using jobs::testing_support::invoke;
using jobs::testing_support::read_file;
using jobs::testing_support::request;
using jobs::testing_support::write_file;

class InstallExportKillTest : public PdfJobTest {
 protected:
  void SetUp() override {
    PdfJobTest::SetUp();
    for (const char* var : {"VELMORA_PDF2ZH_PACK_URL", "VELMORA_PDF2ZH_BIN", "VELMORA_DOCLAYOUT_MODEL",
                            "VELMORA_RWKV_RUNTIME_PACK", "VELMORA_RWKV_MODEL"}) {
      ::unsetenv(var);
    }
    auto server = peers::DownloadServer::start();
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  void TearDown() override {
    if (server_) server_->stop();
    PdfJobTest::TearDown();
  }

  // Starts the program on `line`, kills it after a random wait and checks that every child it
  // had then ends within a second. Returns whether the kill landed before the answer.
  bool kill_during(const std::string& line, int max_wait_ms) {
    process::SpawnOptions o;
    o.program = jobs::testing_support::invoke_program();
    o.set_env = {{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "data").string()},
                 {"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    o.stdin_mode = process::Stdio::Pipe;
    o.stdout_mode = process::Stdio::Null;
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    if (!child) return false;
    EXPECT_TRUE(child->write_stdin(line + "\n"));
    child->close_stdin();  // the program ends once it has answered
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, max_wait_ms)(random_)));
    const std::vector<pid_t> children = test::children_of(child->pid());
    const auto status = child->try_wait();
    const bool landed = status && !*status;
    (void)child->kill_and_wait();
    EXPECT_TRUE(test::all_end_within(children, 1s)) << "a child outlived the program by a second";
    if (landed) ++kills_;
    return landed;
  }

  // Starts the program, waits for its answer to a first request (it is up and reading), then
  // sends `line` and kills it after a random part of `typical`, the time the last
  // uninterrupted answer took, which it updates. Checks that every child it had then ends within
  // a second. Returns whether the kill landed between the request and its answer: the pipe holds
  // no answer once the program is dead.
  bool kill_mid_request(const std::string& line, std::chrono::milliseconds& typical) {
    process::SpawnOptions o;
    o.program = jobs::testing_support::invoke_program();
    o.set_env = {{"HOME", (root_ / "home").string()},
                 {"XDG_DATA_HOME", (root_ / "data").string()},
                 {"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"XDG_CONFIG_HOME", (root_ / "config").string()}};
    o.stdin_mode = process::Stdio::Pipe;
    o.stdout_mode = process::Stdio::Pipe;
    auto child = process::spawn(o);
    EXPECT_TRUE(child) << child.error();
    if (!child) return false;
    std::string out;
    auto read_some = [&](int timeout_ms) {
      pollfd p{child->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(child->stdout_fd(), chunk, sizeof chunk);
      if (n > 0) out.append(chunk, static_cast<std::size_t>(n));
      return n > 0;
    };
    auto answers = [&] { return std::count(out.begin(), out.end(), '\n'); };
    EXPECT_TRUE(child->write_stdin(request("list_velmora_jobs")));
    const auto up_by = std::chrono::steady_clock::now() + 30s;
    while (answers() < 1 && std::chrono::steady_clock::now() < up_by) (void)read_some(100);
    EXPECT_EQ(answers(), 1) << "no answer to the first request within 30 s";
    EXPECT_TRUE(child->write_stdin(line + "\n"));
    child->close_stdin();  // the program ends once it has answered
    const auto sent = std::chrono::steady_clock::now();
    const auto wait = std::chrono::milliseconds(std::uniform_int_distribution<long>(0, typical.count())(random_));
    // Waits on the pipe, not a bare sleep: an answer that comes first tells how long one takes.
    while (answers() < 2 && std::chrono::steady_clock::now() - sent < wait) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(wait - (std::chrono::steady_clock::now() - sent));
      if (!read_some(static_cast<int>(std::max<long>(left.count(), 0)))) break;
    }
    // A kill that lands widens the next wait, so that kills reach the end of the work too.
    if (answers() >= 2) {
      typical =
          std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent));
    } else {
      typical += typical / 4 + 1ms;
    }
    const std::vector<pid_t> children = test::children_of(child->pid());
    (void)child->kill_and_wait();
    while (read_some(0)) {}
    EXPECT_TRUE(test::all_end_within(children, 1s)) << "a child outlived the program by a second";
    const bool landed = answers() < 2;
    if (landed) ++kills_;
    return landed;
  }

  // Names of ours that the next start or the next install should have removed.
  // A model's resumable ".part" is kept by the start, and used up by the next install.
  std::vector<fs::path> leftovers(bool resumable_kept = false) const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ / "data", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name == "extract-staging" || name.ends_with(".staging") || name.find(".previous-") != std::string::npos ||
          name.ends_with(".tmp") || name.find(".tmp-") != std::string::npos ||
          (!resumable_kept && name.ends_with(".part")) || (!resumable_kept && name.ends_with(".part.broken")) ||
          jobs::is_temporary_leftover_name(name)) {
        out.push_back(it->path());
      }
    }
    return out;
  }

  std::string local_dir() const { return (root_ / "data" / "com.velmora.desktop").string(); }

  std::unique_ptr<peers::DownloadServer> server_;
  std::mt19937 random_{24};
  int kills_ = 0;
  int after_start_ = 0;
};

std::string pdf2zh_install() {
  const fs::path pack = velmora::test::engine_dev_pack();
  return R"({"cmd":"install_pdf2zh_pack","args":{"options":{"repair":true,"packUrl":"file://)" + pack.string() +
         R"("}}})";
}

// Each install in a home of its own and a process of its own, so that the three run side by side.
class KilledInstall : public InstallExportKillTest, public ::testing::WithParamInterface<int> {};
std::string source_name(const ::testing::TestParamInfo<int>& info) {
  constexpr std::array<const char*, 3> kNames{"EnginePackFromALocalArchive", "ModelFromTheDownloadHost",
                                              "RuntimePackAndModelFromLocalFiles"};
  return kNames[static_cast<std::size_t>(info.param)];
}
INSTANTIATE_TEST_SUITE_P(Sources, KilledInstall, ::testing::Values(0, 1, 2), source_name);

TEST_P(KilledInstall, KilledInstallsLeaveNothingTheNextStartOrInstallKeeps) {
  const fs::path runtime_pack = root_ / "src" / "pack.zip";
  fs::create_directories(runtime_pack.parent_path());
  managed_rwkv::test::write_zip(runtime_pack, managed_rwkv::test::stand_in_pack_entries());
  const std::string pack_part = R"({"runtimePackPath":")" + runtime_pack.string() + R"(","runtimePackSha256":")" +
                                managed_rwkv::test::file_sha256(runtime_pack) + R"(","runtimePackSizeBytes":)" +
                                std::to_string(fs::file_size(runtime_pack));
  struct Case {
    std::function<std::string()> line;
    int rounds;
    int max_wait_ms;
    // At least this many kills land before the program answers (the three: 20).
    int kills;
  };
  const Case cases[] = {
      {[] { return pdf2zh_install(); }, 20, 250, 13},
      {[&] {
         const std::string digest = server_->add_generated_file("d.gguf", 3'000'000);
         // Slower than the longest wait, so that the first kill lands inside the download: once a
         // download ends, the next installs have nothing to fetch and answer at once.
         server_->script("d.gguf", {.bytes_per_second = 3'000'000});
         return R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" + pack_part + R"(,"modelPath":")" +
                server_->url("d.gguf") + R"(","modelSha256":")" + digest + R"(","modelSizeBytes":3000000}}})";
       },
       14, 700, 1},
      {[&] {
         const fs::path model = root_ / "src" / "m.gguf";
         write_file(model, std::string(4'000'000, 'm'));
         return R"({"cmd":"install_managed_rwkv_runtime","args":{"options":)" + pack_part +
                R"(,"repair":true,"modelPath":")" + model.string() + R"(","modelSha256":")" +
                managed_rwkv::test::file_sha256(model) + R"(","modelSizeBytes":4000000}}})";
       },
       14, 150, 6},
  };
  const Case& c = cases[GetParam()];
  const std::string line = c.line();
  // Goes on past its rounds until enough kills landed before the answer, however the machine's
  // load stretches or shrinks an install.
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; i < c.rounds || kills_ < c.kills; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up)
        << "only " << kills_ << " of " << c.kills << " kills landed before the answer in 120 s";
    kill_during(line, c.max_wait_ms);
    (void)invoke(root_, "");  // the next start
    for (const fs::path& p : leftovers(/*resumable_kept=*/true)) {
      ++after_start_;
      ADD_FAILURE() << "left over after the next start: " << p;
    }
  }
  auto answers = invoke(root_, line);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].ok) << answers[0].err;
  EXPECT_NE(json::to_string(*answers[0].ok).find(R"("ready":true)"), std::string::npos)
      << json::to_string(*answers[0].ok);
  for (const fs::path& p : leftovers()) ADD_FAILURE() << "left over after the next install: " << p;
  const bool engine_pack = GetParam() == 0;
  auto status = invoke(root_, request(engine_pack ? "get_pdf2zh_status" : "get_managed_rwkv_runtime_status"));
  ASSERT_EQ(status.size(), 1u);
  ASSERT_TRUE(status[0].ok);
  EXPECT_NE(
      json::to_string(*status[0].ok).find(engine_pack ? R"("state":"installed")" : "installed and can be started"),
      std::string::npos)
      << json::to_string(*status[0].ok);
  std::cout << "  install kills: " << kills_ << ", leftovers after the next start: " << after_start_ << "\n";
  EXPECT_GE(kills_, c.kills);
}

// The text export and the PDF export, side by side.
class KilledExport : public InstallExportKillTest, public ::testing::WithParamInterface<int> {};
std::string export_name(const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "Text" : "Pdf"; }
INSTANTIATE_TEST_SUITE_P(Targets, KilledExport, ::testing::Values(0, 1), export_name);

TEST_P(KilledExport, AKilledExportLeavesItsTargetAbsentOrWhole) {
  import_pdf(6);
  std::vector<PdfPageTranslation> pages;
  for (std::uint32_t p = 1; p <= 6; ++p) {
    put_page(translated_page_rel_path(LangKey("zh-CN"), p), "Chinese " + std::to_string(p));
    pages.push_back(translated_record(p, std::nullopt));
  }
  save_state(6, pages);
  jobs::VelmoraJobBundle b = jobs::testing_support::make_text_job("job-text", 400);
  for (jobs::Segment& s : b.segments) {
    s.status = "done";
    s.translated_text = std::string(2000, 'x') + std::to_string(s.order);
    s.file_id = "file-1";
  }
  std::string source;
  for (int i = 1; i <= 400; ++i) source += "Source " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(jobs::create_text_job(jobs(), b, source, jobs::machine_store()));

  const fs::path out = root_ / "out";
  const fs::path text_target = out / "book.txt";
  const fs::path pdf_target = out / "book.pdf";
  const std::string text_line = request("export_velmora_job_file", {{"jobId", json::Value("job-text")},
                                                                    {"fileId", json::Value("file-1")},
                                                                    {"kind", json::Value("translation")},
                                                                    {"targetPath", json::Value(text_target.string())}});
  const std::string pdf_line =
      request("export_velmora_translated_pdf",
              {{"jobId", json::Value(job_id_)}, {"targetPath", json::Value(pdf_target.string())}});
  // The whole files of an uninterrupted export, to compare with.
  auto done = invoke(root_, text_line + pdf_line);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_TRUE(done[0].ok && done[1].ok) << done[0].err << done[1].err;
  const std::string whole_text = read_file(text_target);
  // Each PDF export writes new identifiers, so a whole one is told by its pages and its end.
  const std::vector<std::string> whole_pages = page_texts(pdf_target);
  ASSERT_EQ(whole_pages.size(), 6u);
  auto whole = [&](const fs::path& target, const std::string& now) {
    if (target == text_target) return now == whole_text;
    return now.find("%%EOF", now.size() > 64 ? now.size() - 64 : 0) != std::string::npos &&
           page_texts(target) == whole_pages;
  };

  int siblings = 0;
  const std::tuple<fs::path, std::string, std::string> exports[] = {{text_target, text_line, "old text"},
                                                                    {pdf_target, pdf_line, "%PDF-old"}};
  {
    const auto& [target, line, old] = exports[GetParam()];
    SCOPED_TRACE(target.string());
    // Goes on until kKills kills landed mid-export of each replacing an older file and of each
    // writing a new one, however the machine's load stretches or shrinks an export.
    constexpr int kKills = 8;
    int landed[2] = {0, 0};
    std::chrono::milliseconds typical = 30ms;
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    for (int i = 0; landed[0] < kKills || landed[1] < kKills; ++i) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "only " << landed[0] << " and " << landed[1] << " of " << kKills << " kills landed mid-export in 120 s";
      const int replaces = i % 2;
      fs::remove(target);
      if (replaces) write_file(target, old);
      if (kill_mid_request(line.substr(0, line.size() - 1), typical)) ++landed[replaces];
      if (fs::exists(target)) {
        const std::string now = read_file(target);
        EXPECT_TRUE(whole(target, now) || (replaces && now == old)) << "a torn target of " << now.size() << " bytes";
      }
    }
  }
  // A temporary sibling beside the user's file is outside the data folder: counted, not swept.
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path() != text_target && e.path() != pdf_target) {
      ++siblings;
      std::cout << "  beside the export target: " << e.path().filename() << "\n";
    }
  }
  (void)invoke(root_, "");
  for (const fs::path& p : leftovers()) ADD_FAILURE() << "left over in the data folder: " << p;
  std::cout << "  export kills: " << kills_ << ", siblings left beside targets: " << siblings << "\n";
}

}  // namespace
}  // namespace velmora::pdf_pages
