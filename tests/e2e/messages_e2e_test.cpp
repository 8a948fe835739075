// What a person reads when a service is set up or fails, in the real program against the RWKV
// batch service stand-in: onboarding's remote path ends with the tested service active, and
// every failure of a connection test or a run is said in Chinese with the next step, its raw
// cause folded under 详细信息 and no machine path on screen.
#include <chrono>

#include "page_driver.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"

namespace velmora::e2e {
namespace {

class MessagesUnderWebDriver : public PageUnderWebDriver {
 protected:
  // The English words of four letters or more in the element's text that are neither names the
  // screen uses as they are nor part of what the user typed, and any path of this test's folder.
  std::string foreign_words(const std::string& css, const std::string& typed) {
    // Both C++ strings pass through json::to_string so that quotes and backslashes in them stay
    // valid script, while css goes in raw between double quotes and so may hold only single ones.
    // Web addresses are cut up to a space or Chinese punctuation, since a lowercase "http" would
    // count as a foreign word. With a non-empty typed text, "HTTP timeout" gives "timeout": HTTP
    // is in the set of names.
    return run_script("const t = document.querySelector(\"" + css + "\").innerText.split(" +
                      json::to_string(json::Value(typed)) +
                      ").join(' ');"
                      " const names = new Set(['HTTP', 'HTTPS', 'API', 'RWKV', 'PDF']);"
                      " const words = (t.replace(/http:\\/\\/[^\\s，。）]+/g, '').match(/[A-Za-z]{4,}/g) || [])"
                      ".filter((w) => !names.has(w));"
                      " if (t.includes(" +
                      json::to_string(json::Value(root.string())) +
                      ")) words.push('a machine path');"
                      " return words.join(' ')");
  }
  // The raw cause is there to open, folded away.
  std::string folded_detail(const std::string& css) {
    // " details" is appended to the whole string, so in a comma-separated list it would bind to
    // the last selector alone; pass a single selector. A folded block gives its summary's text, an
    // unfolded one "open", and a missing one "none".
    return run_script("const d = document.querySelector(\"" + css +
                      " details\"); return d ? (d.open ? 'open' : d.querySelector('summary').textContent) : 'none'");
  }
  // Returns void because the ASSERT macros need it, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to stop when it fails. It leaves the settings open with the address field present, ready for
  // typing.
  void use_remote_service_in_settings() {
    ASSERT_TRUE(click(".statusbar .link-button"));
    ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
    ASSERT_TRUE(wait_until("return document.querySelector(\"input[aria-label='服务地址']\") ? 'y' : ''", "y"));
  }
};

TEST_F(MessagesUnderWebDriver, OnboardingsRemotePathAsksForTheAddressTestsItAndFinishesWithThatService) {
  auto server = peers::RwkvBatchServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->require_secrets(std::string("e2e-token"), std::nullopt);
  const std::string url = (*server)->base_url();

  // Both handles are looked up while the two windows exist, because finishing the onboarding ends
  // its web view.
  std::string onboarding = window_with_label("onboarding");
  ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
  main_window = window_with_label("main");
  (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
  ASSERT_TRUE(wait_long("return document.querySelector('.onboarding-step h1') ? 'y' : ''", "y", 30s));
  ASSERT_TRUE(click_button("改用远程服务"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "连接远程翻译服务"));
  // An example is a placeholder, never a value.
  EXPECT_EQ(run_script("return document.querySelector(\"input[aria-label='服务地址']\").value"), "");
  EXPECT_EQ(run_script("return document.querySelector(\"input[aria-label='服务地址']\").placeholder"),
            "例如 http://127.0.0.1:8000");
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", url));
  ASSERT_TRUE(type_into("input[aria-label='访问令牌']", "e2e-token"));
  ASSERT_TRUE(click(".onboarding-step h1"));  // leaving the field saves the token
  ASSERT_TRUE(click_button("测试连接"));
  // The optional chaining turns a result not yet shown into an empty string, so the poll goes on
  // instead of the script throwing. The 30 s limit means up to 90 s of waiting, as wait_long
  // triples it.
  ASSERT_TRUE(
      wait_long("return document.querySelector('.onboarding-step .inline-ok')?.textContent ?? ''", "连接成功。", 30s))
      << run_script("return document.body.innerText");
  save_screenshot("onboarding-remote-tested.png");

  ASSERT_TRUE(click_button("下一步"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
  ASSERT_TRUE(click_button("跳过"));
  // This heading differs from the one skip_onboarding ends on, 基本设置已完成, because here a service was
  // set up and only the PDF step was skipped.
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "准备就绪"));
  EXPECT_EQ(run_script("return document.querySelector(\"[data-testid='finish-engine']\").textContent"),
            "翻译引擎：远程服务 " + url);
  EXPECT_EQ(run_script("return document.body.innerText.includes('你跳过了本地运行时') ? 'says skipped' : ''"), "");
  save_screenshot("onboarding-remote-finish.png");
  // True only means that the click was scheduled, 100 ms later in the page. The window switch and
  // the wait for visibility below are what confirm that the onboarding has ended.
  ASSERT_TRUE(finish_onboarding());

  (void)driver.session("POST", "/window", object({{"handle", main_window}}));
  ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
  ASSERT_TRUE(wait_long("return document.querySelector('.statusbar-service')?.title ?? ''", "远程服务 · " + url, 20s))
      << run_script("return document.querySelector('.statusbar').innerText");
  ASSERT_TRUE(wait_long("return document.querySelectorAll('.segment-row').length > 0 ? 'y' : ''", "y", 20s));
  // Kept as a string because count returns one and wait_long compares strings. Skipped rows count
  // towards the total beside done ones, so a row that needs no translation does not hold up the
  // wait.
  const std::string rows = count(".segment-row");
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(
      wait_long("return String(document.querySelectorAll('.segment-row.status-done, "
                ".segment-row.status-skipped').length)",
                rows, 90s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  ASSERT_FALSE((*server)->requests().empty());
  // The last request must carry the token typed during the onboarding, which shows that it was
  // stored and is used by runs as well as by the connection test.
  EXPECT_EQ((*server)->requests().back().token.value_or(""), "e2e-token");
  save_screenshot("onboarding-remote-first-translation.png");
}

TEST_F(MessagesUnderWebDriver, ConnectionTestsAndARunCutOffSayTheirCauseInChineseWithTheRawTextFolded) {
  auto server = peers::RwkvBatchServer::start();
  ASSERT_TRUE(server) << server.error();
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_NO_FATAL_FAILURE(use_remote_service_in_settings());

  // said is a phrase to find within the message, not the whole of it; folded tells whether the
  // message must carry a closed details block.
  struct Case {
    std::string name, address, said;
    bool folded;
  };
  peers::RwkvReplyScript failing;
  failing.status = 500;
  failing.body = R"({"error":"internal"})";
  // The order matters: the error code row scripts a single failing reply, and the success row
  // relies on that reply being used up. The success row also adds a slash to the same address.
  const Case cases[] = {
      {"nothing listens", "http://127.0.0.1:1", "这个地址上没有服务应答", true},
      {"a malformed address", "http://htp:/127.0.0.1 x", "地址的格式不对", true},
      {"an error code", (*server)->base_url(), "服务返回了错误代码 500。", false},
      {"success", (*server)->base_url() + "/", "连接成功。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matched by the row's name, so renaming the row in the table means changing it here too.
    if (c.name == "an error code") (*server)->script({failing});
    ASSERT_TRUE(type_into("input[aria-label='服务地址']", c.address));
    ASSERT_TRUE(click_button("测试连接"));
    // Matches a failure or a success, so an unexpected outcome ends the wait at once and shows up
    // in the text comparison.
    const std::string result = ".settings .inline-error, .settings .inline-ok";
    ASSERT_TRUE(wait_long("return document.querySelector(\"" + result + "\") ? 'y' : ''", "y", 30s))
        << run_script("return document.body.innerText");
    const std::string text = run_script("return document.querySelector(\"" + result + "\").innerText");
    EXPECT_NE(text.find(c.said), std::string::npos) << text;
    EXPECT_EQ(foreign_words(result, c.address), "") << text;
    // Given the error selector alone rather than the list in result, because of how folded_detail
    // appends to it. On success there is no error element, which also reads as "none".
    EXPECT_EQ(folded_detail(".settings .inline-error"), c.folded ? "详细信息" : "none") << text;
    if (c.name == "success") { EXPECT_EQ(text, "连接成功。"); }
    // c is a reference into the array, so the pointer difference is the row's index and the files
    // are probe-0.png to probe-3.png. A copy of the row would break this.
    save_screenshot("probe-" + std::to_string(&c - cases) + ".png");
  }

  // The service stops in the middle of a reply: the run says so and what to do.
  peers::RwkvReplyScript cut;
  cut.truncate = true;
  (*server)->script({cut});
  ASSERT_TRUE(click_button("← 返回文档"));
  const fs::path text = root / "notes.txt";
  // The blank line parts the text into two paragraphs, hence the two rows awaited below.
  std::ofstream(text) << "The first paragraph.\n\nThe second paragraph.\n";
  // The scripted picker takes its answer from this file, so the path has to be written before the
  // button is clicked.
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row').length)", "2"));
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return document.querySelector('.run-error') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  const std::string run_error = run_script("return document.querySelector('.run-error').innerText");
  EXPECT_NE(run_error.find("连接在回复途中断开了"), std::string::npos) << run_error;
  EXPECT_EQ(foreign_words(".run-error", ""), "") << run_error;
  EXPECT_EQ(folded_detail(".run-error"), "详细信息");
  // Looks for two neighbouring words of four letters or more, the second in lowercase, as an
  // English message in a row would have. The document's own "first paragraph" and "second
  // paragraph" match too and are filtered out. When nothing matches, match gives null and the
  // fallback makes it an empty string.
  EXPECT_EQ(run_script("return document.querySelector('.segment-list').innerText.match(/[A-Za-z]{4,} [a-z]{4,}/g)"
                       "?.filter((w) => !/paragraph/i.test(w)).join('|') ?? ''"),
            "");
  save_screenshot("run-cut-off.png");

  // Nothing answers at the address: the run offers the engine settings, and the failed
  // segments alone are tried again once the address is right.
  ASSERT_NE(count(".segment-row.status-failed"), "0");
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", "http://127.0.0.1:1"));
  ASSERT_TRUE(click_button("← 返回文档"));
  ASSERT_TRUE(click_button("重试失败的段落"));
  ASSERT_TRUE(
      wait_long("return document.querySelector('.run-error')?.innerText.includes('没有服务应答') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  save_screenshot("run-failed-next-steps.png");
  ASSERT_TRUE(click_button("打开翻译引擎设置"));
  ASSERT_TRUE(wait_until("return location.hash", "#/settings/engine"));
  // A missing heading gives undefined, and undefined < innerHeight is false, so the check fails
  // with "false" rather than a script error.
  EXPECT_EQ(run_script("return String(document.getElementById('engine-title')?.getBoundingClientRect().top < "
                       "window.innerHeight)"),
            "true");
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));
  // Earlier steps have already sent requests, so only growth from this count, taken before the
  // click, shows that the retry reached the service.
  const std::size_t before = (*server)->requests().size();
  ASSERT_TRUE(click_button("重试失败的段落"));
  // Both conditions sit in one script so that they are read at the same moment: two rows done and
  // the error bar gone.
  ASSERT_TRUE(
      wait_long("return document.querySelectorAll('.segment-row.status-done').length === 2 && "
                "!document.querySelector('.run-error') ? 'y' : ''",
                "y", 60s))
      << run_script("return document.body.innerText");
  EXPECT_GT((*server)->requests().size(), before);
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  save_screenshot("run-retried-failed.png");
}

}  // namespace
}  // namespace velmora::e2e
