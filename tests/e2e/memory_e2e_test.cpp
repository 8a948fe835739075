// Memory of the real program and its WebKit processes over a whole real manual: every page of
// a 36-page PDF (libtasn1-doc, scripts/setup installs it) viewed one after the other, after the
// onboarding. The hidden onboarding page used to keep its web process (some 290 MB) and the
// preview cache 48 decoded pages: together 1,324 MB.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "../shared/sanitized_build.h"
#include "page_driver.h"

namespace velmora::e2e {
namespace {

class MemoryUnderWebDriver : public PageUnderWebDriver {};

TEST_F(MemoryUnderWebDriver, EveryPageOfA36PageManualLetsItsPreviewsGo) {
  const fs::path source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  ASSERT_TRUE(fs::exists(source)) << "install libtasn1-doc (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  std::this_thread::sleep_for(2s);
  const ProcessMemory after_onboarding = program_memory(app.pid());
  std::printf("after the onboarding: %.1f MB\n%s", after_onboarding.total_kb / 1024.0, after_onboarding.detail.c_str());
  EXPECT_EQ(after_onboarding.web_processes, 1) << "the hidden onboarding page still has its web process";

  const fs::path manual = root / "libtasn1.pdf";
  fs::copy_file(source, manual);
  std::ofstream(dialog_answers, std::ios::app) << manual.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.pdf-nav-page').length)", "36", 60s))
      << run_script("return document.body.innerText");
  ProcessMemory after_first_page;
  for (int page = 1; page <= 36; ++page) {
    ASSERT_EQ(
        run_script("document.querySelectorAll('.pdf-nav-page')[" + std::to_string(page - 1) + "].click(); return 'ok'"),
        "ok");
    ASSERT_TRUE(wait_long("return document.querySelector(\"img[alt='原文 第 " + std::to_string(page) +
                              " 页']\")?.naturalWidth > 0 ? 'y' : ''",
                          "y", 60s))
        << "page " << page << ": " << run_script("return document.body.innerText");
    if (page == 1) after_first_page = program_memory(app.pid());
  }
  save_screenshot("memory-manual-last-page.png");
  // The web process's pressure handler looks every 5 s.
  std::this_thread::sleep_for(15s);
  const ProcessMemory after_manual = program_memory(app.pid());
  std::printf("after 36 pages: %.1f MB\n%s", after_manual.total_kb / 1024.0, after_manual.detail.c_str());
  // Measured here: 1,324 MB at first, 720 to 815 MB with composited layers (a texture per
  // shown preview in a software GL), 476 to 499 MB painted directly: the program 187 MB, the
  // network process 69 MB, the web process 230 to 256 MB (206 MB before the manual). The bound
  // is the goal: the onboarding's web process back (some 200 MB) or the layers back cross it.
  if constexpr (!test::kAddressSanitized) {
    EXPECT_LE(after_manual.total_kb, 650u * 1024u) << after_manual.detail;
  } else {
    // The instrumented program carries shadow memory and a quarantine of freed blocks (256 MB
    // by default) beside its own: 660 MB after the onboarding, where the plain one holds 170 MB.
    // WebKit's processes are not instrumented and keep what the bound above leaves them beside
    // a program of 190 MB. The program is held to its growth since the first page, which the
    // quarantine fills up to its cap and no further (measured: 265 MB).
    const std::uint64_t webkit_kb = after_manual.total_kb - after_manual.program_kb;
    EXPECT_LE(webkit_kb, 460u * 1024u) << after_manual.detail;
    const std::uint64_t growth_kb =
        after_manual.program_kb - std::min(after_manual.program_kb, after_first_page.program_kb);
    std::printf("the program grew by %.1f MB since the first page\n", growth_kb / 1024.0);
    EXPECT_LE(growth_kb, 380u * 1024u) << "after the first page:\n"
                                       << after_first_page.detail << "after 36 pages:\n"
                                       << after_manual.detail;
  }
}

}  // namespace
}  // namespace velmora::e2e
