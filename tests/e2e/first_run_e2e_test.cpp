// A new user's first minutes in the real program, with nothing installed: the onboarding and
// main pages guide in Chinese and never show internal text, keyboard focus through the
// settings page leaves the title area where it is, and a rename shows in every place.
#include "page_driver.h"

namespace velmora::e2e {
namespace {

using FirstRunUnderWebDriver = PageUnderWebDriver;

// WebDriver's Tab key (U+E004).
constexpr const char* kTab = "\xEE\x80\x84";

TEST_F(FirstRunUnderWebDriver, NothingInstalledGuidesOnEveryScreenWithoutInternalText) {
  std::string onboarding = window_with_label("onboarding");
  ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
  main_window = window_with_label("main");
  (void)driver.session("POST", "/window", object({{"handle", onboarding}}));

  // The runtime step: either the runtime screen or the sentence that says it is missing.
  ASSERT_TRUE(
      wait_long("return document.querySelector('.runtime-setup') && !document.body.innerText.includes('正在检查')"
                " ? 'y' : ''",
                "y", 30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(raw_text_on_screen(), "") << run_script("return document.body.innerText");
  save_screenshot("first-run-runtime-step.png");
  ASSERT_TRUE(click_button("跳过，稍后在设置中配置"));

  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('正在检查') ? '' : 'y'", "y", 30s));
  EXPECT_EQ(raw_text_on_screen(), "") << run_script("return document.body.innerText");
  save_screenshot("first-run-pdf-step.png");
  // The archive picker is answered by the scripted dialogs like every other picker: the
  // answer reaches the installation, whose outcome is said on the page.
  // (A build without the engine pack's commands offers no installation at all.)
  if (run_script("return document.body.innerText.includes('此版本暂不提供 PDF 处理组件') ? 'missing' : ''") !=
      "missing") {
    std::ofstream(dialog_answers, std::ios::app) << (root / "no-such-pack.tar.gz").string() << "\n";
    ASSERT_TRUE(click_button("从本地压缩包安装"));
    ASSERT_TRUE(wait_long(
        "return document.querySelector('.pdf-pack-setup .inline-error, .pdf-pack-setup .inline-ok') ? 'y' : ''", "y",
        30s))
        << run_script("return document.body.innerText");
    EXPECT_EQ(raw_text_on_screen(), "") << run_script("return document.body.innerText");
  }
  ASSERT_TRUE(click_button("跳过"));

  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "基本设置已完成"));
  EXPECT_EQ(run_script("return String(document.querySelectorAll('.steps .step-outcome').length)"), "2");
  EXPECT_EQ(run_script("return document.querySelector('.finish-summary').innerText.split('已跳过').length - 1 + ''"),
            "2");
  EXPECT_EQ(raw_text_on_screen(), "");
  save_screenshot("first-run-finish.png");
  ASSERT_TRUE(finish_onboarding());

  (void)driver.session("POST", "/window", object({{"handle", main_window}}));
  ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
  ASSERT_TRUE(wait_long("return document.querySelectorAll('.segment-row').length > 0 ? 'y' : ''", "y", 20s))
      << run_script("return document.body.innerText");
  // Every button the welcome text names in 「」 is one the view carries.
  EXPECT_EQ(
      run_script("const names = [...document.querySelector('.segment-list').innerText.matchAll(/「([^」]+)」/g)]"
                 ".map((m) => m[1]);"
                 " const buttons = new Set([...document.querySelectorAll('button')].map((b) => b.textContent.trim()));"
                 " return names.length >= 3 ? names.filter((n) => !buttons.has(n)).join(',') : 'too few: ' + names"),
      "");
  EXPECT_EQ(run_script("return document.querySelector('.segment-list strong') ? 'y' : ''"), "y") << "bold rendered";
  EXPECT_EQ(run_script("return document.querySelector('.segment-list').innerText.includes('**') ? 'raw' : ''"), "");

  // The local engine is the default and is not there: translate says so and offers a way on.
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return document.querySelector('.document .inline-error') ? 'y' : ''", "y", 20s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(
      run_script(
          "return document.querySelector('.document .inline-error').innerText.includes('改用远程服务') ? 'y' : ''"),
      "y")
      << run_script("return document.querySelector('.document .inline-error').innerText");
  EXPECT_EQ(raw_text_on_screen(), "") << run_script("return document.body.innerText");
  save_screenshot("first-run-translate-guidance.png");

  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.settings') && !document.body.innerText.includes('正在检查') ? 'y' : ''", "y",
      30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(raw_text_on_screen(), "") << run_script("return document.body.innerText");
  save_screenshot("first-run-settings.png");
}

TEST_F(FirstRunUnderWebDriver, KeyboardFocusThroughTheSettingsPageLeavesTheTitleAreaInPlace) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(wait_until("return document.querySelector('.settings') ? 'y' : ''", "y"));
  const std::string before = rect(".titlebar");
  ASSERT_FALSE(before.empty());

  json::Value tab = object(
      {{"actions", json::Value(json::Array{object(
                       {{"type", "key"},
                        {"id", "keyboard"},
                        {"actions", json::Value(json::Array{object({{"type", "keyDown"}, {"value", kTab}}),
                                                            object({{"type", "keyUp"}, {"value", kTab}})})}})})}});
  bool reached_theme = false;
  for (int i = 0; i < 80; ++i) {
    auto sent = driver.session("POST", "/actions", tab);
    ASSERT_TRUE(sent) << sent.error();
    if (run_script("const a = document.activeElement; return a && a.name === 'theme' ? 'y' : ''") == "y")
      reached_theme = true;
    ASSERT_EQ(rect(".titlebar"), before) << "after " << i + 1 << " tabs, focus on "
                                         << run_script("return document.activeElement.outerHTML.slice(0, 120)");
    ASSERT_EQ(run_script("return String(document.scrollingElement.scrollTop)"), "0");
  }
  EXPECT_TRUE(reached_theme) << "the theme buttons were never focused";
  for (const char* theme : {"深色", "浅色", "跟随系统"}) {
    ASSERT_TRUE(click(std::string("[role='radiogroup'][aria-label='外观'] label:nth-child(") +
                      (std::string(theme) == "浅色"   ? "1"
                       : std::string(theme) == "深色" ? "2"
                                                      : "3") +
                      ")"));
    EXPECT_EQ(rect(".titlebar"), before) << theme;
  }
  save_screenshot("settings-after-keyboard-focus.png");
}

// A damaged PDF and a file that is no PDF are refused in Chinese with what to do; the PDF
// library's English cause is folded under 详细信息, and no machine path is on screen.
TEST_F(FirstRunUnderWebDriver, ADamagedPdfIsRefusedInChineseWithItsCauseFolded) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path damaged = root / "damaged.pdf";
  std::ofstream(damaged, std::ios::binary) << "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\nthe rest was cut off";
  const fs::path not_pdf = root / "notes.pdf";
  std::ofstream(not_pdf, std::ios::binary) << "These are plain notes, saved with the wrong name.\n";
  for (const fs::path& file : {damaged, not_pdf}) {
    SCOPED_TRACE(file.filename().string());
    std::ofstream(dialog_answers, std::ios::app) << file.string() << "\n";
    ASSERT_TRUE(click_button("打开文件"));
    ASSERT_TRUE(wait_long("return document.querySelector('.sidebar .inline-error') ? 'y' : ''", "y", 30s))
        << run_script("return document.body.innerText");
    const std::string error = run_script("return document.querySelector('.sidebar .inline-error').innerText");
    EXPECT_NE(error.find("文件已损坏，或不是有效的 PDF。"), std::string::npos) << error;
    EXPECT_EQ(run_script("return (document.querySelector('.sidebar .inline-error').innerText"
                         ".match(/[A-Za-z]{4,}/g) || []).filter((w) => w !== 'PDF').join(' ')"),
              "")
        << error;
    EXPECT_EQ(error.find(root.string()), std::string::npos) << error;
    EXPECT_EQ(run_script("const d = document.querySelector('.sidebar .inline-error details');"
                         " return d && !d.open ? d.querySelector('summary').textContent : 'not folded'"),
              "详细信息");
    save_screenshot("pdf-refused-" + file.stem().string() + ".png");
    ASSERT_TRUE(click(".sidebar .inline-error .inline-error-close"));
  }
}

TEST_F(FirstRunUnderWebDriver, ARenameShowsInTheListTheTitleAreaAndTheToolbar) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(wait_long("return document.querySelector('.toolbar-title') ? 'y' : ''", "y", 20s));
  ASSERT_TRUE(click(".job.active button[aria-label^='重命名']"));
  const std::string name = "我的第一份文档.md";
  ASSERT_TRUE(type_into(".dialog input", name));
  ASSERT_TRUE(wait_long("return document.querySelector('.dialog input').value", name, 10s));
  ASSERT_TRUE(click(".dialog .button-primary"));
  // The view loads the renamed job again, and its toolbar is briefly not there.
  ASSERT_TRUE(wait_long("return document.querySelector('.toolbar-title')?.textContent ?? ''", name, 30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("return document.querySelector('.titlebar-title').textContent"), name);
  EXPECT_EQ(run_script("return document.querySelector('.job.active .job-name').textContent.endsWith('" + name +
                       "') ? 'y' : ''"),
            "y");
  save_screenshot("renamed-everywhere.png");
}

// A long service address leaves the settings link in the status bar, and a text of 120
// paragraphs keeps its sidebar line (status, counts and date) on one row. The address is
// stored first: a later write of the page's settings would otherwise race the reload.
TEST_F(FirstRunUnderWebDriver, LongCountsAndALongAddressKeepTheirLines) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(
      driver.session("POST", "/window/rect", object({{"width", json::Value(1280)}, {"height", json::Value(800)}})));
  const std::string address =
      "https://translation-gateway.departmental-services.example.org:8443/rwkv/v1/" + std::string(160, 'x') + "/end";
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    ASSERT_EQ(
        run_script(
            "const s = JSON.parse(localStorage.getItem('velmora-app-settings') || '{\"version\":0,\"state\":{}}');"
            " s.state.rwkv = {...(s.state.rwkv || {}), providerPreference: 'remote-api', baseUrl: '" +
            address +
            "'};"
            " localStorage.setItem('velmora-app-settings', JSON.stringify(s)); return 'ok'"),
        "ok");
    // WebDriver's own reload answers once the new page has loaded; a reload inside the script
    // could unload the page before the script's answer came back.
    ASSERT_TRUE(driver.session("POST", "/refresh", object({})));
    shown = wait_long("return document.querySelector('.statusbar-service')?.title", "远程服务 · " + address, 10s);
  }
  ASSERT_TRUE(shown) << run_script("return localStorage.getItem('velmora-app-settings')");
  EXPECT_EQ(
      run_script(
          "const r = document.querySelector('.statusbar .link-button').getBoundingClientRect();"
          " return r.right <= window.innerWidth && r.width > 0 ? 'in view' : r.right + ' > ' + window.innerWidth"),
      "in view");
  const fs::path text = root / "paragraphs.txt";
  {
    std::ofstream out(text);
    for (int i = 1; i <= 120; ++i) out << "Paragraph " << i << " says something worth translating.\n\n";
  }
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.job.active .job-meta')?.textContent.includes('0/120') ? 'y' : ''", "y", 30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("const m = document.querySelector('.job.active .job-meta');"
                       " const d = m.querySelector('.job-date').getBoundingClientRect();"
                       " const f = m.firstElementChild.getBoundingClientRect();"
                       " return Math.abs(d.top - f.top) < 2 ? 'one line' : d.top + ' vs ' + f.top"),
            "one line");
  save_screenshot("long-counts-and-address.png");

  // A narrow sidebar: the status and the count stay whole, the date gives way.
  ASSERT_EQ(run_script("document.querySelector('.sidebar').style.width = '190px'; return 'ok'"), "ok");
  EXPECT_TRUE(wait_until(
      "const m = document.querySelector('.job.active .job-meta');"
      " const cut = [...m.children].filter(e => !e.classList.contains('job-date') && e.scrollWidth > e.clientWidth);"
      " const d = m.querySelector('.job-date');"
      " return cut.length === 0 && d.scrollWidth > d.clientWidth ? 'y' : cut.map(e => e.textContent).join('|')",
      "y"))
      << run_script("return document.querySelector('.job.active .job-meta').innerText");
  save_screenshot("sidebar-narrow.png");
  ASSERT_EQ(run_script("document.querySelector('.sidebar').style.width = ''; return 'ok'"), "ok");

  // Dark mode: the row's 删除 link reaches 4.5:1 on the chosen row and on a row under the pointer.
  ASSERT_EQ(run_script("document.documentElement.dataset.theme = 'dark'; return 'ok'"), "ok");
  const std::string contrast = run_script(
      "const rgb = (c) => c.match(/[\\d.]+/g).slice(0, 3).map(Number);"
      " const lum = (v) => { const l = v.map((x) => x / 255).map((x) => x <= 0.03928 ? x / 12.92 : Math.pow((x + "
      "0.055) / 1.055, 2.4));"
      " return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]; };"
      " const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + "
      "0.05); };"
      " const link = document.querySelector('.job.active .danger-link');"
      " const s = getComputedStyle(link); const tools = getComputedStyle(link.closest('.job-tools'));"
      " const shown = rgb(s.color).map((c, i) => c * Number(tools.opacity) + "
      "rgb(getComputedStyle(document.querySelector('.job.active')).backgroundColor)[i] * (1 - Number(tools.opacity)));"
      " const active = ratio(shown, rgb(getComputedStyle(document.querySelector('.job.active')).backgroundColor));"
      " const hover = ratio(rgb(s.color), "
      "rgb(getComputedStyle(document.documentElement).getPropertyValue('--surface-2').trim().replace(/^#(..)(..)(..)$/"
      ", (m, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`)));"
      " return [active, hover].map((r) => r.toFixed(2)).join(' ')");
  const double on_active = std::stod(contrast.substr(0, contrast.find(' ')));
  const double on_hover = std::stod(contrast.substr(contrast.find(' ') + 1));
  EXPECT_GE(on_active, 4.5) << contrast;
  EXPECT_GE(on_hover, 4.5) << contrast;
  save_screenshot("sidebar-dark.png");
}

}  // namespace
}  // namespace velmora::e2e
