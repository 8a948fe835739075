// A translator's first document in the real program, against the RWKV batch service stand-in:
// a blank document typed in, the remote service set on the settings page, translate all, one
// translation edited, and a bilingual export to a path the scripted save dialog answers.
#include <chrono>

#include "app_under_webdriver.h"
#include "peers/llama_server/llama_server.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"

namespace velmora::e2e {
namespace {

// WebDriver's Enter key (U+E007); a typed line feed does not reach the text area.
constexpr const char* kEnter = "\xEE\x80\x87";

class TranslateUnderWebDriver : public AppUnderWebDriver {
 protected:
  // The first element matching the CSS selector, waiting for it a while; empty when none.
  std::string element(const std::string& css) {
    for (int i = 0; i < 100; ++i) {
      auto found = driver.session("POST", "/element", object({{"using", "css selector"}, {"value", css}}));
      if (found && found->is_object() && !found->as_object().empty()) return found->as_object().begin()->second.as_string();
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no element " << css;
    return "";
  }
  bool click(const std::string& css) {
    std::string e = element(css);
    if (e.empty()) return false;
    auto clicked = driver.session("POST", "/element/" + e + "/click", object({}));
    EXPECT_TRUE(clicked) << css << ": " << clicked.error();
    return clicked.has_value();
  }
  // Replaces the text of an input or text area as typed keys, so the page sees its own events.
  bool type_into(const std::string& css, const std::string& text) {
    std::string e = element(css);
    if (e.empty()) return false;
    (void)driver.session("POST", "/element/" + e + "/clear", object({}));
    auto typed = driver.session("POST", "/element/" + e + "/value", object({{"text", text}}));
    EXPECT_TRUE(typed) << css << ": " << typed.error();
    return typed.has_value();
  }
  bool wait_long(const std::string& script, const std::string& expected, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (run_script(script) == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string count(const std::string& css) {
    return run_script("return String(document.querySelectorAll(\"" + css + "\").length)");
  }

  void skip_onboarding() {
    std::string onboarding = window_with_label("onboarding");
    ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
    main_window = window_with_label("main");
    ASSERT_FALSE(main_window.empty()) << "no main window";
    (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1') ? 'ready' : ''", "ready"));
    ASSERT_TRUE(click_button("跳过，稍后在设置中配置"));
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
    ASSERT_TRUE(click_button("跳过"));
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "准备就绪"));
    // The page's own click: WebDriver's would wait on a window that hides itself.
    ASSERT_EQ(run_script("const b = document.evaluate(\"//button[normalize-space()='开始使用']\", document, null,"
                         " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                         " if (!b || b.disabled) return 'missing'; b.click(); return 'clicked';"),
              "clicked");
    (void)driver.session("POST", "/window", object({{"handle", main_window}}));
    ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
    ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  }

  std::string main_window;
};

TEST_F(TranslateUnderWebDriver, BlankDocumentTranslatedByTheRwkvBatchStandInEditedAndExportedBilingual) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  // The first batch waits a little, so the run can be seen while it lasts.
  peers::RwkvReplyScript slow;
  slow.delay_before_head = 1500ms;
  (*server)->script({slow});

  ASSERT_NO_FATAL_FAILURE(skip_onboarding());

  ASSERT_TRUE(click_button("新建空白文档"));
  ASSERT_TRUE(click_button("创建"));
  ASSERT_TRUE(click_button("输入原文"));
  const std::string first = "The river ran high after the spring rain.";
  const std::string second = "By evening the bridge was closed to carts.";
  ASSERT_TRUE(type_into("textarea.source-textarea", first + kEnter + kEnter + second));
  ASSERT_TRUE(click_button("保存原文"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row').length)", "2"))
      << run_script("return document.body.innerText");

  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(wait_until("return document.querySelector(\"input[aria-label='接口路径']\").value",
                         std::string(peers::RwkvBatchServer::kDefaultEndpoint)));
  save_screenshot("settings.png");
  ASSERT_TRUE(click_button("← 返回文档"));

  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_until("return document.querySelector('.run-status') ? 'y' : ''", "y"));
  save_screenshot("document-during-run.png");
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", "2", 60s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  std::string shown = run_script("return document.querySelector('.segment-row .segment-translation').textContent");
  EXPECT_NE(shown.find(first), std::string::npos) << "the stand-in's translation of the first paragraph: " << shown;

  // Edit the second translation.
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row .segment-meta .link-button').length)", "2"));
  ASSERT_EQ(run_script("document.querySelectorAll('.segment-row .segment-meta .link-button')[1].click(); return 'ok'"), "ok");
  const std::string edited = "傍晚时分，桥已禁止车辆通行。";
  ASSERT_TRUE(type_into(".translation-editor textarea", edited));
  ASSERT_TRUE(click_button("保存译文"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row.status-edited').length)", "1"))
      << run_script("return document.body.innerText");
  save_screenshot("job-list.png");

  fs::path exported = root / "exports" / "bilingual.txt";
  fs::create_directories(exported.parent_path());
  std::ofstream(dialog_answers, std::ios::app) << exported.string() << "\n";
  ASSERT_TRUE(click_button("导出双语"));
  for (int i = 0; i < 100 && !fs::exists(exported); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(exported)) << run_script("return document.body.innerText");
  std::this_thread::sleep_for(300ms);
  std::string text = read_file(exported);
  // Each paragraph as its original and its translation, in the document's order.
  const std::string block1 = "Original:\n" + first + "\n\nChinese:\n" + shown;
  const std::string block2 = "Original:\n" + second + "\n\nChinese:\n" + edited;
  ASSERT_NE(text.find(block1), std::string::npos) << text;
  ASSERT_NE(text.find(block2), std::string::npos) << text;
  EXPECT_LT(text.find(block1), text.find(block2)) << text;
  ASSERT_FALSE((*server)->requests().empty());
}

TEST_F(TranslateUnderWebDriver, MarkdownImportedByThePickerTranslatedByTheLlamaCppStandIn) {
  auto server = peers::LlamaServer::start();
  ASSERT_TRUE(server) << server.error();
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());

  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(click("option[value='llama-cpp-chat-completions']"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));

  const std::string paragraph = "Lanterns were hung along the quay before dusk.";
  fs::path notes = root / "notes.md";
  std::ofstream(notes) << "# Harbour notes\n\n" << paragraph << "\n";
  std::ofstream(dialog_answers, std::ios::app) << notes.string() << "\n";
  ASSERT_TRUE(click_button("导入文件"));
  ASSERT_TRUE(wait_until("return document.querySelector('.toolbar-title') ? document.querySelector('.toolbar-title').textContent : ''",
                         "notes.md"))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(wait_until("return document.querySelectorAll('.segment-row').length > 0 ? 'y' : ''", "y"));
  const std::string rows = count(".segment-row:not(.status-skipped)");

  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", rows, 60s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  std::string page = run_script("return document.querySelector('.segment-list').innerText");
  EXPECT_NE(page.find("] " + paragraph), std::string::npos) << page;
  EXPECT_FALSE((*server)->requests().empty());
}

}  // namespace
}  // namespace velmora::e2e
