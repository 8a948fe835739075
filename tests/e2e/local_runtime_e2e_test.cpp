// The local runtime installed through the real onboarding screen from local files (a runtime
// pack holding the sidecar stand-in for llama-server, and a model file, whose digests the install
// reads from the files; a typed wrong one is caught), then a first translation with the default local engine: the run
// offers to start the stopped runtime and then goes to the runtime that answers.
#include <cstdio>
#include <cstdlib>

#include "page_driver.h"
#include "platform/sha256.h"
#include "shared/build_programs.h"

namespace velmora::e2e {
namespace {

class LocalRuntimeUnderWebDriver : public PageUnderWebDriver {
 protected:
  // The Linux llama.cpp pack as the installer takes it (one top folder with the sidecar
  // stand-in as llama-server) and a model file, made under the test's folder.
  void make_sources() {
    const fs::path sidecar = velmora::test::peer_program("sidecar");
    ASSERT_TRUE(fs::exists(sidecar)) << sidecar;
    pack = root / "llama-b9775-bin-ubuntu-vulkan-x64.zip";
    const std::string zip =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "i = zipfile.ZipInfo('llama-b9775/llama-server'); i.external_attr = 0o100755 << 16\n"
        "z.writestr(i, open(sys.argv[2], 'rb').read())\n"
        "j = zipfile.ZipInfo('llama-b9775/libggml-vulkan.so'); j.external_attr = 0o100644 << 16\n"
        "z.writestr(j, b'not really a library')\n"
        "z.close()\n";
    std::ofstream(root / "make_pack.py") << zip;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (root / "make_pack.py").string() + " " + pack.string() + " " +
                           sidecar.string())
                              .c_str()),
              0);
    model = root / "RWKV_v7_G1d_0.4B_Translate_ctx4096_20260607-Q8_0.gguf";
    std::ofstream(model, std::ios::binary) << std::string(1 << 20, 'm');
    pack_bytes = read_file(pack);
    model_bytes = read_file(model);
  }
  // The onboarding window with its runtime screen read and its source fields open; skips the
  // test when this build has no runtime commands.
  void open_onboarding_sources() {
    std::string onboarding = window_with_label("onboarding");
    ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
    main_window = window_with_label("main");
    (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
    ASSERT_TRUE(
        wait_long("return document.querySelector('.runtime-setup') && !document.body.innerText.includes('正在检查')"
                  " ? 'y' : ''",
                  "y", 30s));
    if (run_script("return document.body.innerText.includes('此版本暂不提供本地翻译运行时') ? 'missing' : ''") ==
        "missing") {
      GTEST_SKIP() << "this build has no managed runtime commands";
    }
    // Where nothing can be downloaded the fields are open from the start.
    if (run_script("return document.querySelector(\"input[aria-label='运行时程序包文件']\") ? 'open' : ''") != "open") {
      ASSERT_TRUE(click_button("使用本地文件或自定义来源…"));
    }
  }
  // Types both sources as a person would, the pack with the digest given.
  void type_sources(const std::string& pack_digest) {
    ASSERT_TRUE(type_into("input[aria-label='运行时程序包文件']", pack.string()));
    ASSERT_TRUE(type_into("input[aria-label='运行时程序包 SHA-256']", pack_digest));
    ASSERT_TRUE(type_into("input[aria-label='运行时程序包大小（字节）']", std::to_string(pack_bytes.size())));
    ASSERT_TRUE(type_into("input[aria-label='模型文件或地址']", model.string()));
    ASSERT_TRUE(type_into("input[aria-label='模型 SHA-256']", sha256::hex_digest(model_bytes)));
    ASSERT_TRUE(type_into("input[aria-label='模型大小（字节）']", std::to_string(model_bytes.size())));
  }
  bool has_button(const std::string& text) {
    return run_script("return document.evaluate(\"//button[normalize-space()='" + text +
                      "']\", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''") ==
           "y";
  }
  fs::path pack, model;
  std::string pack_bytes, model_bytes;
};

// Picked files need no digest or size typed: the install reads them from the files.
TEST_F(LocalRuntimeUnderWebDriver, InstalledFromLocalFilesThenStartedByTheFirstTranslation) {
  ASSERT_NO_FATAL_FAILURE(make_sources());
  ASSERT_NO_FATAL_FAILURE(open_onboarding_sources());
  if (IsSkipped()) return;
  ASSERT_TRUE(type_into("input[aria-label='运行时程序包文件']", pack.string()));
  ASSERT_TRUE(type_into("input[aria-label='模型文件或地址']", model.string()));
  // The stand-in model is smaller than the catalogue's real one, so its size is given.
  ASSERT_TRUE(type_into("input[aria-label='模型大小（字节）']", std::to_string(model_bytes.size())));
  ASSERT_TRUE(click_button("安装本地运行时"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='下一步']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 90s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(raw_text_on_screen(), "");
  save_screenshot("local-runtime-installed.png");
  ASSERT_TRUE(click_button("下一步"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
  ASSERT_TRUE(click_button("跳过"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "准备就绪"));
  EXPECT_NE(run_script("return document.querySelector('.finish-summary').innerText").find("翻译引擎：本地运行时"),
            std::string::npos);
  ASSERT_TRUE(finish_onboarding());

  (void)driver.session("POST", "/window", object({{"handle", main_window}}));
  ASSERT_TRUE(wait_until("return document.visibilityState", "visible"));
  ASSERT_TRUE(wait_long("return document.querySelectorAll('.segment-row').length > 0 ? 'y' : ''", "y", 20s));
  const std::string rows = count(".segment-row:not(.status-skipped)");
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='启动并翻译']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 20s))
      << run_script("return document.body.innerText");
  save_screenshot("local-runtime-offered-start.png");
  ASSERT_TRUE(click_button("启动并翻译"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", rows, 120s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  EXPECT_EQ(raw_text_on_screen(), "");
  save_screenshot("local-runtime-translated.png");

  // The settings page shows the runtime running at its loopback address.
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(
      wait_long("return ((document.querySelector(\"[data-testid='runtime-state']\") || {}).textContent || '')"
                ".startsWith('运行中（http://127.0.0.1:') ? 'y' : ''",
                "y", 20s))
      << run_script("return document.body.innerText");
  save_screenshot("local-runtime-settings.png");
}

// A failed install records the runtime as stopped with an incomplete plan: the screen keeps the
// install form and the failure with its next step, and the corrected retry installs. The
// installed pack then shows its real size, and a diagnosis on Linux offers no repair.
TEST_F(LocalRuntimeUnderWebDriver, AFailedInstallCanBeCorrectedAndRetried) {
  ASSERT_NO_FATAL_FAILURE(make_sources());
  ASSERT_NO_FATAL_FAILURE(open_onboarding_sources());
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(type_sources(std::string(64, 'a')));
  ASSERT_TRUE(click_button("安装本地运行时"));
  ASSERT_TRUE(
      wait_long("return document.body.innerText.includes('「运行时程序包 SHA-256」填写的值不符') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  EXPECT_TRUE(has_button("安装本地运行时"));
  EXPECT_FALSE(has_button("启动"));
  // The refused pack left nothing on disk: nothing is installed, not half of it.
  EXPECT_EQ(run_script("return document.querySelector(\"[data-testid='runtime-state']\").textContent"), "未安装");
  EXPECT_EQ(raw_text_on_screen(), "");
  // The error and its next step come into view by themselves in the small onboarding window,
  // within the step's scrolling content.
  const std::string in_view =
      "const e = document.querySelector('.runtime-setup .inline-error').getBoundingClientRect();"
      " const c = document.querySelector('.step-content').getBoundingClientRect();"
      " return e.top >= c.top && e.bottom <= c.bottom ? 'y' : [e.top, e.bottom, c.top, "
      "c.bottom].map(Math.round).join(',')";
  EXPECT_TRUE(wait_until(in_view, "y")) << run_script(in_view);
  EXPECT_NE(run_script("return document.querySelector('.runtime-setup .inline-error').innerText"), "");
  EXPECT_EQ(run_script("return String(window.innerWidth) + 'x' + String(window.innerHeight)"), "720x560");
  save_screenshot("local-runtime-install-failed.png");

  ASSERT_TRUE(type_into("input[aria-label='运行时程序包 SHA-256']", sha256::hex_digest(pack_bytes)));
  ASSERT_TRUE(click_button("安装本地运行时"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='下一步']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 90s))
      << run_script("return document.body.innerText");
  // The installed pack counts by the files it holds: the stand-in program and the 20-byte library.
  const auto unpacked = fs::file_size(velmora::test::peer_program("sidecar")) + 20;
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.1f MB", static_cast<double>(unpacked) / (1024.0 * 1024.0));
  // The way on shows as the install ends; the plan follows with the next status read.
  const std::string plan_text = "document.querySelector(\"[aria-label='安装计划']\").innerText";
  (void)wait_long("return " + plan_text + ".includes('" + shown + "') ? 'y' : ''", "y", 30s);
  const std::string plan = run_script("return " + plan_text);
  EXPECT_EQ(plan.find("4.0 KB"), std::string::npos) << plan;
  EXPECT_NE(plan.find(shown), std::string::npos) << shown << " in " << plan;
  EXPECT_EQ(run_script("return document.body.innerText").find("还需下载"), std::string::npos);
  // The way on is in view without scrolling.
  EXPECT_EQ(run_script("const b = document.evaluate(\"//button[normalize-space()='下一步']\", document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.getBoundingClientRect();"
                       " return b.bottom <= window.innerHeight ? 'y' : String(b.bottom) + '>' + window.innerHeight"),
            "y");
  EXPECT_FALSE(has_button("修复连接"));
  ASSERT_TRUE(click_button("连接诊断"));
  ASSERT_TRUE(wait_long(
      "return document.body.innerText.includes('无需修复') || document.body.innerText.includes('没有可以自动修复')"
      " ? 'y' : ''",
      "y", 30s))
      << run_script("return document.body.innerText");
  EXPECT_FALSE(has_button("修复连接"));
  EXPECT_EQ(raw_text_on_screen(), "");
  save_screenshot("local-runtime-retried.png");
}

}  // namespace
}  // namespace velmora::e2e
