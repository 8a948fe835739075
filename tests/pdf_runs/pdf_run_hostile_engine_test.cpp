// A PDF run against an engine worker that turns hostile (tests/peers/hostile_worker), the waits
// shortened: whatever the worker does, the run ends soon after the silence limit with why, the
// core's memory and the process log stay bounded, and what it leaves in its cache goes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "managed_pdf2zh/worker_process.h"
#include "managed_pdf2zh/worker_state.h"
#include "pdf_pages/page_artifact_compression.h"
#include "pdf_runs/dev_pack.h"
#include "pdf_runs/engine_call.h"
#include "pdf_runs/test_home.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "shared/sanitized_build.h"
#include "shared/peak_memory.h"

namespace velmora::pdf_runs {
namespace {

namespace fs = std::filesystem;

// Standard error (the process log) pointed at a file while it lives.
class CapturedLog {
 public:
  explicit CapturedLog(const fs::path& file) : saved_(::dup(STDERR_FILENO)), file_(file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::uintmax_t bytes() const {
    std::error_code ec;
    return fs::file_size(file_, ec);
  }

 private:
  int saved_;
  fs::path file_;
};

class HostileEngine : public test::PdfRunCommands {
 protected:
  void SetUp() override {
    PdfRunCommands::SetUp();
    env_.set(std::string(pdf_pages::kCompressionSwitchVariable), "off")
        .set("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", "2")
        .shorten(platform::Wait::worker_silence, kSilence);
  }

  std::string import_pdf() {
    return PdfRunCommands::import_pdf(
        {"Section 1 describes the settings page.", "Section 2 describes the status page."});
  }
  std::string translate(const std::string& job) {
    return call("translate_velmora_pdf_pages", translate_args(job, "1-2"));
  }

  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static constexpr std::chrono::milliseconds kSilence{2000};
};

// A worker that never answers, or answers only with other ids, or writes lines that are not
// protocol without end, held a run for (pages + 1) silence limits; one that writes a line
// without end grew the core without bound. Each run now ends with why, one limit (and the
// starts of the engine) after it began, no page tried again alone in a fresh worker.
TEST_F(HostileEngine, ARunEndsSoonWithWhyAndTheCoreAndTheLogStaySmall) {
  const std::string silent = "worker 进程 2 秒没有回应，已将其结束。";
  struct Case {
    const char* mode;
    std::string reason;  // a part of the run's error, or of each page's when the run completes
    bool pages_fail;     // the worker was ended as by a crash: each page fails alone, the run ends
  };
  const Case cases[] = {
      {"silent", silent, false},
      {"wrong-ids", silent, false},
      {"flood-lines", silent, false},
      {"flood-line", std::string(managed_pdf2zh::kProtocolLineTooLongText), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::lay_out_hostile_development_pack(root_ / "XDG_DATA_HOME", root_, c.mode);
    const std::string job = import_pdf();
    std::string answer;
    std::uintmax_t logged = 0;
    std::atomic<int> starts{0};
    env_.spawn_with([&](const process::SpawnOptions& options) {
      ++starts;
      return process::spawn(options);
    });
    const std::uint64_t resident = velmora::test::resident_memory_mib();
    velmora::test::reset_peak_memory();
    const auto started = std::chrono::steady_clock::now();
    {
      CapturedLog log(root_ / (std::string(c.mode) + ".log"));
      answer = translate(job);
      logged = log.bytes();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    const int started_workers = starts.load();
    env_.spawn_with({});
    const std::uint64_t peak = velmora::test::peak_memory_mib();
    (void)managed_pdf2zh::stop_pdf2zh_worker(*shell_);
    shell_->states().get(managed_pdf2zh::kWorkerState).stop_requested = false;
    std::printf("%s: %lld ms, %d worker starts, peak %llu MiB (%llu before), %ju bytes logged\n", c.mode,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                started_workers, static_cast<unsigned long long>(peak), static_cast<unsigned long long>(resident),
                logged);

    EXPECT_EQ(answer.rfind("error", 0), 0u) << answer;
    if (c.pages_fail) {
      // Each page failed alone, with why, as after a crash.
      EXPECT_NE(answer.find("第 1-2 页处理出错，页面保留原文。"), std::string::npos) << answer;
      const std::string pages = read_file(job_dir(job) / "pdf_pages.zh-CN.json");
      for (int page : {1, 2}) {
        EXPECT_NE(pages.find("第 " + std::to_string(page) + " 页处理出错，页面保留原文：" + c.reason),
                  std::string::npos)
            << pages.substr(0, 4000);
      }
    } else {
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
      // The run's worker and at most the fresh one started after it was ended: no page went
      // through a worker of its own to wait out the limit again.
      EXPECT_LE(started_workers, 2);
    }
    // The limit once, plus the engine's starts and a loaded machine's slowness.
    EXPECT_LT(took, kSilence + std::chrono::seconds(60));
    // The address sanitizer holds freed blocks in its quarantine (256 MiB by default), which
    // a flood of lines fills; what is bounded is the growth past it.
    constexpr std::uint64_t kGrowthMiB = velmora::test::kAddressSanitized ? 100 + 256 : 100;
    EXPECT_LT(peak, resident + kGrowthMiB) << "MiB at the peak, " << resident << " before";
    EXPECT_LT(logged, 10u << 20);
  }
}

// A worker that leaves a gigabyte in the window's layout cache: the run goes on, and the cache,
// the engine's own, is cleared after the window.
TEST_F(HostileEngine, JunkInTheEnginesCacheIsCleared) {
  test::lay_out_hostile_development_pack(root_ / "XDG_DATA_HOME", root_, "junk-cache");
  const std::string job = import_pdf();
  const std::string answer = translate(job);
  EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << answer;
  const fs::path job_dir = this->job_dir(job);
  ASSERT_FALSE(job_dir.empty());
  EXPECT_TRUE(fs::is_regular_file(job_dir / "translated-pages" / "zh-CN" / "page-0002.pdf"));
  std::uintmax_t left = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(job_dir / "pdf-prepare-cache", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) left += it->file_size();
  }
  EXPECT_LE(left, kMaxPrepareCacheBytes);
}

}  // namespace
}  // namespace velmora::pdf_runs
