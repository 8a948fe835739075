// A PDF in the real program: the development engine pack, a four-page PDF made here and
// imported through the scripted picker, a page range translated by the RWKV batch service
// stand-in with a pause and a continue, the translated previews seen, and the export checked.
#include <cstdlib>

#include "page_driver.h"
#include "pdf_runs/dev_pack.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "pdf_pages/pdf_pages_support.h"

namespace velmora::e2e {
namespace {

class PdfViewUnderWebDriver : public PageUnderWebDriver {
 protected:
  // The program inherits the pack overrides, so they are set before the fixture starts it;
  // the fixture makes the data folders afresh, so the pack is laid out in them once more after.
  void SetUp() override {
    pack_root = fs::temp_directory_path() / ("velmora-e2e-pdfpack-" + std::to_string(::getpid()));
    fs::remove_all(pack_root);
    fs::create_directories(pack_root);
    const fs::path data_home =
        fs::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid())) / "home" / "data";
    pdf_runs::test::lay_out_development_pack(data_home, pack_root);
    PageUnderWebDriver::SetUp();
    ASSERT_EQ(root / "home" / "data", data_home);
    pdf_runs::test::lay_out_development_pack(data_home, pack_root);
  }
  void TearDown() override {
    PageUnderWebDriver::TearDown();
    pdf_runs::test::forget_development_pack();
    fs::remove_all(pack_root);
  }
  // The onboarding with the pack ready: its PDF step may offer the next step instead of a skip.
  void pass_onboarding_with_pack() {
    std::string onboarding = window_with_label("onboarding");
    ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
    main_window = window_with_label("main");
    ASSERT_FALSE(main_window.empty()) << "no main window";
    (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1') ? 'ready' : ''", "ready"));
    ASSERT_TRUE(click_button("跳过，稍后在设置中配置"));
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
    // A ready pack leads with 下一步, not with a reinstall.
    ASSERT_TRUE(wait_long("return document.querySelector('.pdf-pack-setup [data-testid=pdf-pack-state]')?.textContent",
                          "已就绪", 30s))
        << run_script("return document.body.innerText");
    EXPECT_EQ(run_script("return [...document.querySelectorAll('.onboarding-step .button-primary')].map(b => "
                         "b.textContent).join('|')"),
              "下一步");
    EXPECT_EQ(run_script("return document.body.innerText").find("自动准备"), std::string::npos);
    save_screenshot("onboarding-pdf-pack-ready.png");
    // The step warms the engine first; whichever way on it offers first is taken.
    bool on = false;
    for (int i = 0; i < 600 && !on; ++i) {
      on = click_button_if_enabled("下一步") || click_button_if_enabled("跳过");
      if (!on) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(on) << run_script("return document.body.innerText");
    ASSERT_TRUE(wait_long("return document.querySelector('.onboarding-step h1').textContent", "基本设置已完成", 60s))
        << run_script("return document.body.innerText");
    ASSERT_TRUE(finish_onboarding());
    (void)driver.session("POST", "/window", object({{"handle", main_window}}));
    ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
    ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  }
  // A 1280 px window whose runs go to the stand-in: stored as the settings page would store
  // it, then the page is loaded again.
  void use_service_at_1280(peers::RwkvBatchServer& server) {
    ASSERT_TRUE(
        driver.session("POST", "/window/rect", object({{"width", json::Value(1280)}, {"height", json::Value(800)}})));
    ASSERT_EQ(run_script("localStorage.setItem('velmora-app-settings', JSON.stringify({version: 0, state: {rwkv: {"
                         "providerPreference: 'remote-api', baseUrl: '" +
                         server.base_url() + "', endpoint: '" + std::string(peers::RwkvBatchServer::kDefaultEndpoint) +
                         "'}}})); return 'ok'"),
              "ok");
    // WebDriver's reload answers once the new page has loaded (one inside the script can unload
    // the page before the script's answer comes back).
    ASSERT_TRUE(driver.session("POST", "/refresh", object({})));
    ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  }
  bool click_button_if_enabled(const std::string& text) {
    return run_script("const b = document.evaluate(\"//button[normalize-space()='" + text +
                      "']\", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                      " if (!b || b.disabled) return ''; b.click(); return 'clicked';") == "clicked";
  }
  std::string nav_statuses() {
    return run_script("return [...document.querySelectorAll('.pdf-nav-page')].map(b => b.dataset.status).join(',')");
  }
  // Imports a PDF of `pages` labelled pages through the scripted picker and waits for its view.
  void import_pdf(const std::string& name, int pages) {
    std::vector<std::string> labels;
    for (int i = 1; i <= pages; ++i) labels.push_back("Chapter " + std::to_string(i) + " explains the first steps.");
    const fs::path file = root / name;
    pdf_pages::testing_support::write_labelled_pdf(file, labels);
    std::ofstream(dialog_answers, std::ios::app) << file.string() << "\n";
    ASSERT_TRUE(click_button("打开文件"));
    ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === '" + name +
                              "' && document.querySelectorAll('.pdf-nav-page').length === " + std::to_string(pages) +
                              " ? 'y' : ''",
                          "y", 30s))
        << run_script("return document.body.innerText");
    ASSERT_TRUE(wait_long("return document.querySelector('.pdf-document .inline-error') ? '' : 'y'", "y", 10s))
        << run_script("return document.body.innerText");
  }
  bool open_job(const std::string& name) {
    // The list may still be loading (after the page was loaded again).
    return wait_long("const b = [...document.querySelectorAll('.job-open')].find(b => b.textContent.includes('" + name +
                         "')); if (!b) return ''; b.click(); return 'ok'",
                     "ok", 10s) &&
           wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === '" + name +
                         "' && document.querySelector('.pdf-nav-page') ? 'y' : ''",
                     "y", 30s);
  }
  // The run's bar, the page totals and the job's row in the list, read at one moment.
  std::string counts_of(const std::string& name) {
    return run_script("const row = [...document.querySelectorAll('.job')].find(j => j.textContent.includes('" + name +
                      "')); return [(document.querySelector('.run-counts')?.textContent || '-'),"
                      " (document.querySelector('[data-testid=pdf-totals]')?.textContent || '-'),"
                      " row ? row.querySelector('.job-meta').innerText.replace(/\\s+/g, ' ') : '-',"
                      " (document.querySelector('.run-phase')?.textContent || '')].join(' | ')");
  }
  fs::path pack_root;
};

TEST_F(PdfViewUnderWebDriver, RangeTranslatedPausedContinuedPreviewedAndExported) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  // Slow replies, so the run can be seen and paused while it lasts: the engine sets a page in
  // well under a second, and a screenshot waits for a repaint of about 1.5 s.
  peers::RwkvReplyScript slow;
  slow.delay_before_head = 5000ms;
  (*server)->script({slow, slow, slow});

  ASSERT_NO_FATAL_FAILURE(pass_onboarding_with_pack());
  ASSERT_NO_FATAL_FAILURE(use_service_at_1280(**server));

  std::vector<std::string> labels;
  for (int i = 1; i <= 4; ++i) labels.push_back("Chapter " + std::to_string(i) + " explains the installation steps.");
  const fs::path manual = root / "manual.pdf";
  pdf_pages::testing_support::write_labelled_pdf(manual, labels);
  std::ofstream(dialog_answers, std::ios::app) << manual.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.pdf-nav-page').length)", "4", 30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(nav_statuses(), "pending,pending,pending,pending");
  ASSERT_TRUE(
      wait_long("return document.querySelector(\"img[alt='原文 第 1 页']\")?.naturalWidth > 0 ? 'y' : ''", "y", 30s))
      << run_script("return document.body.innerText");
  // The pack is ready: the translate buttons are open.
  ASSERT_TRUE(wait_long("return document.querySelector('.pdf-document .inline-error') ? '' : 'y'", "y", 10s))
      << run_script("return document.body.innerText");
  save_screenshot("pdf-view-before.png");

  ASSERT_TRUE(type_into("input[aria-label='页码范围']", "2-4"));
  ASSERT_TRUE(click_button("翻译所选页"));
  ASSERT_TRUE(
      wait_long("return /queued|translating/.test(document.querySelector('.pdf-nav').innerHTML) ? 'y' : ''", "y", 30s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='暂停']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 30s));
  // One toolbar row at 1280 px with 暂停 in it, and the engine's phase said in Chinese.
  EXPECT_EQ(
      run_script("const t = document.querySelector('.pdf-document .toolbar').getBoundingClientRect().height;"
                 " const b = document.querySelector('.pdf-document .toolbar .button').getBoundingClientRect().height;"
                 " return t < 2 * b ? 'one row' : t + ' for buttons of ' + b"),
      "one row")
      << run_script("return String(window.innerWidth)");
  EXPECT_EQ(run_script("const m = (document.querySelector('.run-phase')?.textContent || '').match(/[A-Za-z]{4,}/);"
                       " return m ? m[0] : ''"),
            "");
  // The job list follows the run: translating, with its pages done of those asked for.
  EXPECT_TRUE(wait_long(
      "return /翻译中[\\s\\S]*\\d\\/3 页/.test(document.querySelector('.job.active .job-meta').innerText) ? 'y' : ''",
      "y", 10s))
      << run_script("return document.querySelector('.job.active .job-meta').innerText");
  save_screenshot("pdf-view-during.png");
  ASSERT_TRUE(click_button("暂停"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('继续翻译') ? 'y' : ''", "y", 120s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(nav_statuses().substr(0, 8), "pending,") << nav_statuses();
  // Paused, with 继续翻译 in it, still one row.
  EXPECT_EQ(
      run_script("const t = document.querySelector('.pdf-document .toolbar').getBoundingClientRect().height;"
                 " const b = document.querySelector('.pdf-document .toolbar .button').getBoundingClientRect().height;"
                 " return t < 2 * b ? 'one row' : t + ' for buttons of ' + b"),
      "one row");
  save_screenshot("pdf-view-paused.png");
  const std::string sample_script =
      "return [...document.querySelectorAll('.pdf-nav-page')].filter(b => b.dataset.status === 'translated').length + "
      "'|'"
      " + [...document.querySelectorAll('.pdf-nav-page')].map(b => b.dataset.status).join(',') + '|'"
      " + (document.querySelector('.run-phase')?.textContent || '') + '|'"
      " + document.querySelector('.job.active .job-meta').innerText";
  const int translated_before = std::stoi(run_script(sample_script));
  ASSERT_TRUE(click_button("继续翻译"));
  // As pages commit, the status line moves on with them (it stayed at the window's first page
  // and its 20% before) and the list counts them.
  std::string samples, stale;
  bool finished = false;
  for (auto end = std::chrono::steady_clock::now() + 180s; !finished && std::chrono::steady_clock::now() < end;) {
    const std::string sample = run_script(sample_script);
    if (!samples.ends_with(sample + "\n")) samples += sample + "\n";
    finished = sample.find("|pending,translated,translated,translated|") != std::string::npos;
    const bool committed = std::stoi(sample) > translated_before;
    // The list's part begins with its label (the totals' part with 已完成).
    const bool running = sample.find(" | 翻译中 ") != std::string::npos;
    if (!finished && committed && running && sample.find("20%") != std::string::npos) stale = sample;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(finished) << samples << run_script("return document.body.innerText");
  EXPECT_EQ(stale, "") << samples;

  // Page 2 shows its translated preview beside the source.
  ASSERT_EQ(run_script("document.querySelectorAll('.pdf-nav-page')[1].click(); return 'ok'"), "ok");
  ASSERT_TRUE(wait_long(
      "return document.querySelector(\"img[alt^='译文'][alt$='第 2 页']\")?.naturalWidth > 0 ? 'y' : ''", "y", 30s))
      << run_script("return document.body.innerText");
  save_screenshot("pdf-view-after.png");

  const fs::path exported = root / "out" / "manual.zh-CN.pdf";
  std::ofstream(dialog_answers, std::ios::app) << exported.string() << "\n";
  ASSERT_TRUE(click_button("导出译文 PDF"));
  ASSERT_TRUE(
      wait_long("return document.body.innerText.includes('翻译后 PDF 已导出。其中 1 页尚未翻译（第 1 "
                "页），导出的是原文。文件在 ') ? 'y' : ''",
                "y", 30s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(fs::exists(exported));
  EXPECT_EQ(pdf_pages::testing_support::qpdf_page_count(exported), 4);
  const std::string page1 = pdf_pages::testing_support::page_text(exported, 1);
  EXPECT_NE(page1.find("Chapter 1 explains"), std::string::npos) << page1;
  // The stand-in's answer replaces each translated page's line: the sentence is there once, inside it.
  for (int page = 2; page <= 4; ++page) {
    const std::string text = pdf_pages::testing_support::page_text(exported, page);
    const std::string sentence = "Chapter " + std::to_string(page) + " explains";
    const std::size_t answer = text.find("[Chinese] " + sentence);
    ASSERT_NE(answer, std::string::npos) << text;
    EXPECT_EQ(text.find(sentence), answer + 10) << text;
    EXPECT_EQ(text.find(sentence, answer + 11), std::string::npos) << text;
  }
  EXPECT_FALSE((*server)->requests().empty());

  // Dark mode: every primary button's text against its background reaches 4.5:1.
  ASSERT_EQ(run_script("document.documentElement.dataset.theme = 'dark'; return 'ok'"), "ok");
  const std::string contrast = run_script(
      "const lum = (c) => { const v = c.match(/[\\d.]+/g).slice(0, 3).map(Number).map((x) => x / 255)"
      ".map((x) => x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4));"
      " return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; };"
      " const bad = [...document.querySelectorAll('.button-primary')].map((b) => { const s = getComputedStyle(b);"
      " const a = lum(s.color), c = lum(s.backgroundColor); const r = (Math.max(a, c) + 0.05) / (Math.min(a, c) + "
      "0.05);"
      " return r < 4.5 ? b.textContent + ' ' + r.toFixed(2) + ' ' + s.color + ' on ' + s.backgroundColor : ''; "
      "}).filter(Boolean);"
      " return document.querySelectorAll('.button-primary').length + ':' + bad.join('; ')");
  EXPECT_EQ(contrast.substr(contrast.find(':')), ":") << contrast;
  EXPECT_NE(contrast.substr(0, contrast.find(':')), "0");
  save_screenshot("pdf-view-dark.png");
  ASSERT_EQ(run_script("document.documentElement.dataset.theme = 'light'; return 'ok'"), "ok");

  // The job's source PDF gone, and the file it was imported from moved away too: the load
  // fails, the repair cannot recover the job (it copies the source again only from a matching
  // original), and the view says so with the repair's warning and what to do, instead of the
  // bare load error.
  std::size_t removed = 0;
  for (const auto& job : fs::directory_iterator(root / "home" / "data" / "com.velmora.desktop" / "jobs")) {
    if (job.is_directory() && fs::remove(job.path() / "source.pdf")) ++removed;
  }
  ASSERT_EQ(removed, 1u);
  ASSERT_TRUE(fs::remove(manual));
  ASSERT_TRUE(driver.session("POST", "/refresh", object({})));
  ASSERT_TRUE(wait_long(
      "return document.body.innerText.includes('项目缓存里找不到 source.pdf，无法自动恢复 PDF 内容。') ? 'y' : ''", "y",
      30s))
      << run_script("return document.body.innerText");
  EXPECT_NE(run_script("return document.body.innerText").find("可以从列表删除它，再重新导入 PDF"), std::string::npos);
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('无法读取这个 PDF 的页面。') ? 'y' : ''", "y", 10s));
  EXPECT_EQ(raw_text_on_screen(), "");
  // Nothing beside it reads as if the job were fine: no engine state, and the list says it.
  EXPECT_EQ(count(".pdf-engine"), "0");
  EXPECT_TRUE(wait_long(
      "return document.querySelector('.job.active .job-meta').innerText.includes('无法打开') ? 'y' : ''", "y", 10s))
      << run_script("return document.querySelector('.job.active .job-meta').innerText");
  save_screenshot("pdf-view-unrecoverable.png");

  // Every local thing cleared: the settings say nothing is installed, not ready nor half done.
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=pdf-pack-state]')?.textContent", "已就绪", 30s));
  ASSERT_TRUE(click_button("清除所有本地数据"));
  ASSERT_TRUE(click(".dialog .button-danger"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('重新启动后生效') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(
      wait_long("return document.querySelector('[data-testid=pdf-pack-state]')?.textContent || ''", "未安装", 30s))
      << run_script("return document.querySelector('.settings').innerText");
  ASSERT_TRUE(
      wait_long("return document.querySelector('[data-testid=runtime-state]')?.textContent || ''", "未安装", 30s))
      << run_script("return document.querySelector('.settings').innerText");
  ASSERT_EQ(
      run_script(
          "document.querySelector('[data-testid=pdf-pack-state]').scrollIntoView({block: 'center'}); return 'ok'"),
      "ok");
  save_screenshot("settings-after-reset.png");
}

// Pages that fail because the service refuses them: the run offers them alone again, and the
// way to the engine settings.
TEST_F(PdfViewUnderWebDriver, FailedPagesAreOfferedAgainWithTheWayToTheEngineSettings) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  peers::RwkvReplyScript refused;
  refused.status = 401;
  refused.body = R"({"error":"unauthorized"})";
  (*server)->set_default(refused);

  ASSERT_NO_FATAL_FAILURE(pass_onboarding_with_pack());
  ASSERT_NO_FATAL_FAILURE(use_service_at_1280(**server));

  const fs::path manual = root / "short.pdf";
  pdf_pages::testing_support::write_labelled_pdf(
      manual, {"Chapter 1 explains the installation steps.", "Chapter 2 explains the first start."});
  std::ofstream(dialog_answers, std::ios::app) << manual.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.pdf-nav-page').length)", "2", 30s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(wait_long("return document.querySelector('.pdf-document .inline-error') ? '' : 'y'", "y", 10s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='重试失败的页面']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 120s))
      << run_script("return document.body.innerText");
  save_screenshot("pdf-failed-next-steps.png");
  EXPECT_EQ(nav_statuses(), "failed,failed");
  ASSERT_TRUE(click_button("打开翻译引擎设置"));
  ASSERT_TRUE(wait_until("return location.hash", "#/settings/engine"));

  // The service takes the pages now: the retry sends the failed pages and they are done.
  (*server)->set_default(peers::RwkvReplyScript{});
  ASSERT_TRUE(click_button("← 返回文档"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.pdf-nav-page').length)", "2", 30s));
  ASSERT_TRUE(click_button("重试失败的页面"));
  ASSERT_TRUE(wait_long("return [...document.querySelectorAll('.pdf-nav-page')].map(b => b.dataset.status).join(',')",
                        "translated,translated", 120s))
      << run_script("return document.body.innerText");
}

// A run over part of a six-page PDF, left for another PDF and come back to: it goes on with its
// pause, its range and its counts, the other PDF says why it cannot start and offers the pause,
// the list pauses and continues it, and at every moment the bar, the totals and the list count
// the same pages; the export names the pages still in the source language.
TEST_F(PdfViewUnderWebDriver, RunStaysWithItsDocumentAcrossSwitchesAndCountsAgree) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  peers::RwkvReplyScript slow;
  // The four pages go in one request: slow enough to be left and come back to while it lasts.
  slow.delay_before_head = 12000ms;
  (*server)->set_default(slow);

  ASSERT_NO_FATAL_FAILURE(pass_onboarding_with_pack());
  ASSERT_NO_FATAL_FAILURE(use_service_at_1280(**server));
  ASSERT_NO_FATAL_FAILURE(import_pdf("other.pdf", 2));
  ASSERT_NO_FATAL_FAILURE(import_pdf("manual.pdf", 6));

  ASSERT_TRUE(type_into("input[aria-label='页码范围']", "1-4"));
  ASSERT_TRUE(click_button("翻译所选页"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='暂停']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 30s));

  // Away: the other PDF cannot start and says why, with the way to pause the run.
  ASSERT_TRUE(open_job("other.pdf"));
  ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=pdf-other-run]') ? 'y' : ''", "y", 10s))
      << run_script("return document.body.innerText");
  EXPECT_NE(run_script("return document.querySelector('[data-testid=pdf-other-run]').innerText").find("manual.pdf"),
            std::string::npos);
  EXPECT_EQ(run_script("return document.evaluate(\"//button[normalize-space()='翻译全部']\", document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.disabled ? 'off' : 'on'"),
            "off");
  EXPECT_EQ(count("button[aria-label='暂停 manual.pdf 的翻译']"), "1");
  // The list follows the run while its document is not shown.
  ASSERT_TRUE(
      wait_long("const m = [...document.querySelectorAll('.job')].find(j => j.textContent.includes("
                "'manual.pdf')).querySelector('.job-meta').innerText; return /翻译中[\\s\\S]*[0-4]\\/4 页/.test(m)"
                " ? 'y' : ''",
                "y", 90s))
      << counts_of("manual.pdf");
  save_screenshot("pdf-runs-other-document.png");

  // Back: the run is there with its pause, its range and the pages done meanwhile.
  ASSERT_TRUE(open_job("manual.pdf"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='暂停']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 10s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("return document.querySelector(\"input[aria-label='页码范围']\").value"), "1-4");
  save_screenshot("pdf-runs-back.png");

  // The page loaded again while the run goes on: its document finds it and follows it.
  ASSERT_TRUE(driver.session("POST", "/refresh", object({})));
  ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  ASSERT_TRUE(open_job("manual.pdf"));
  ASSERT_TRUE(
      wait_long("return document.evaluate(\"//button[normalize-space()='暂停']\", document, null,"
                " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                "y", 10s))
      << run_script("return document.body.innerText");
  EXPECT_NE(counts_of("manual.pdf").find("/ 4 页"), std::string::npos) << counts_of("manual.pdf");

  // Paused from the list, seen from the other PDF and from its own again.
  ASSERT_TRUE(click("button[aria-label='暂停 manual.pdf 的翻译']"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('继续翻译') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(open_job("other.pdf"));
  EXPECT_EQ(count("[data-testid=pdf-other-run]"), "0");
  EXPECT_EQ(count("button[aria-label='继续翻译 manual.pdf']"), "1");
  ASSERT_TRUE(open_job("manual.pdf"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('已暂停，可以继续翻译。') ? 'y' : ''", "y", 10s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("return document.querySelector(\"input[aria-label='页码范围']\").value"), "1-4");
  save_screenshot("pdf-runs-paused.png");

  // Continued to its end: every sample has the bar, the totals and the list on the same pages.
  ASSERT_TRUE(click_button("继续翻译"));
  std::string samples, disagree;
  bool finished = false;
  for (auto end = std::chrono::steady_clock::now() + 240s; !finished && std::chrono::steady_clock::now() < end;) {
    const std::string sample = counts_of("manual.pdf");
    if (!samples.ends_with(sample + "\n")) samples += sample + "\n";
    int bar = -1, bar_total = -1, done = -1, list = -1, list_total = -1;
    std::sscanf(sample.c_str(), "已完成 %d / %d 页", &bar, &bar_total);
    const std::size_t totals = sample.find("| 已完成 ");
    if (totals != std::string::npos) std::sscanf(sample.c_str() + totals, "| 已完成 %d", &done);
    const std::size_t slash = sample.find("/", sample.find(" | ", totals + 3));
    if (slash != std::string::npos) {
      std::size_t digits = slash;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(sample[digits - 1]))) --digits;
      list = std::atoi(sample.c_str() + digits);
      list_total = std::atoi(sample.c_str() + slash + 1);
    }
    // The list's part begins with its label (the totals' part with 已完成).
    const bool running = sample.find(" | 翻译中 ") != std::string::npos;
    // While it runs the list counts the run's pages, after it the document's: both are the bar's.
    if (bar != done || bar != list || (running && list_total != bar_total)) disagree += sample + "\n";
    finished = !running && bar == 4 && sample.find("部分完成 4/6 页") != std::string::npos;
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(finished) << samples;
  EXPECT_EQ(disagree, "") << samples;
  EXPECT_NE(counts_of("manual.pdf").find("已完成 4 / 4 页"), std::string::npos) << counts_of("manual.pdf");
  save_screenshot("pdf-runs-ended.png");

  const fs::path exported = root / "out" / "manual.zh-CN.pdf";
  std::ofstream(dialog_answers, std::ios::app) << exported.string() << "\n";
  ASSERT_TRUE(click_button("导出译文 PDF"));
  ASSERT_TRUE(wait_long(
      "return document.body.innerText.includes('翻译后 PDF 已导出。其中 2 页尚未翻译（第 5–6 页），导出的是原文。')"
      " ? 'y' : ''",
      "y", 30s))
      << run_script("return document.body.innerText");
  save_screenshot("pdf-runs-export-note.png");
}

// Ten starts of a range, each watched for three seconds before it is paused: none of them
// reads as paused before the stand-in's first answer, in the view or in the list. A start
// clicked twice (a double click) does not pause the run it started either.
TEST_F(PdfViewUnderWebDriver, AStartNeverReadsAsPausedBeforeTheFirstAnswer) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  peers::RwkvReplyScript slow;
  slow.delay_before_head = 5000ms;
  (*server)->set_default(slow);

  ASSERT_NO_FATAL_FAILURE(pass_onboarding_with_pack());
  ASSERT_NO_FATAL_FAILURE(use_service_at_1280(**server));
  ASSERT_NO_FATAL_FAILURE(import_pdf("manual.pdf", 3));
  ASSERT_TRUE(type_into("input[aria-label='页码范围']", "1-3"));

  const std::string watch =
      "return [(document.querySelector('.run-phase')?.textContent || ''),"
      " document.querySelector('.job.active .job-meta').innerText.replace(/\\s+/g, ' '),"
      " document.evaluate(\"//button[normalize-space()='继续翻译']\", document, null,"
      " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? '继续翻译' : ''].join(' | ')";
  std::string phantom;
  for (int start = 0; start < 10; ++start) {
    if (start % 2 == 0) {
      ASSERT_TRUE(click_button("翻译所选页")) << start;
    } else {
      // Two clicks where the start button is, as a double click lands them.
      const std::string at = rect(".pdf-document .toolbar .button-primary");
      int x = 0, y = 0, w = 0, h = 0;
      ASSERT_EQ(std::sscanf(at.c_str(), "%d,%d,%d,%d", &x, &y, &w, &h), 4) << at;
      json::Array moves;
      auto action = [](const char* type) { return json::Value(object({{"type", type}, {"button", json::Value(0)}})); };
      moves.push_back(object({{"type", "pointerMove"}, {"x", json::Value(x + w / 2)}, {"y", json::Value(y + h / 2)}}));
      for (int i = 0; i < 2; ++i) {
        moves.push_back(action("pointerDown"));
        moves.push_back(action("pointerUp"));
        moves.push_back(object({{"type", "pause"}, {"duration", json::Value(150)}}));
      }
      ASSERT_TRUE(driver.session(
          "POST", "/actions",
          object({{"actions", json::Value(json::Array{object({{"type", "pointer"},
                                                              {"id", "mouse"},
                                                              {"parameters", object({{"pointerType", "mouse"}})},
                                                              {"actions", json::Value(std::move(moves))}})})}})));
      (void)driver.session("DELETE", "/actions", object({}));
    }
    for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
      const std::string sample = run_script(watch);
      if (sample.find("暂停") != std::string::npos && sample.find("正在暂停") == std::string::npos)
        phantom += std::to_string(start) + ": " + sample + "\n";
      std::this_thread::sleep_for(100ms);
    }
    if (start == 1) save_screenshot("pdf-runs-start-watched.png");
    ASSERT_TRUE(click_button("暂停")) << start << " " << run_script(watch);
    ASSERT_TRUE(
        wait_long("return document.evaluate(\"//button[normalize-space()='继续翻译']\", document, null,"
                  " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue ? 'y' : ''",
                  "y", 60s))
        << start << " " << run_script("return document.body.innerText");
  }
  EXPECT_EQ(phantom, "");
  EXPECT_EQ(nav_statuses(), "pending,pending,pending");
}

}  // namespace
}  // namespace velmora::e2e
