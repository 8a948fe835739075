// page_driver.h: helpers that drive the pages of the real program under WebDriver: find and
// click elements, type as keys, wait, skip the onboarding, look for internal text on screen,
// and restart the program on its folders the way a crash would leave them.
#pragma once

#include <chrono>

#include "app_under_webdriver.h"

namespace velmora::e2e {

// WebDriver's Enter key (U+E007); a typed line feed does not reach the text area.
inline constexpr const char* kEnter = "\xEE\x80\x87";

class PageUnderWebDriver : public AppUnderWebDriver {
 protected:
  // The first element matching the CSS selector, waiting for it a while; empty when none.
  std::string element(const std::string& css) {
    const auto end = std::chrono::steady_clock::now() + kStateWait;
    for (int i = 0; keep_waiting(i, 100, end); ++i) {
      auto found = driver.session("POST", "/element", object({{"using", "css selector"}, {"value", css}}));
      if (found && found->is_object() && !found->as_object().empty())
        return found->as_object().begin()->second.as_string();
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
    // WebDriver's own clear sets the value from script, which a React field does not hear of: a
    // render before the first key puts the old text back. The page's own value setter and an
    // input event, as a cut of the whole text would give, empty it in a way the page sees.
    auto cleared = driver.session(
        "POST", "/execute/sync",
        object({{"script",
                 "const e = arguments[0];"
                 " Object.getOwnPropertyDescriptor(Object.getPrototypeOf(e), 'value').set.call(e, '');"
                 " e.dispatchEvent(new Event('input', {bubbles: true})); return 'ok'"},
                {"args", json::Value(json::Array{object({{"element-6066-11e4-a52e-4f735466cecf", e}})})}}));
    EXPECT_TRUE(cleared) << css << ": " << cleared.error();
    // Each key is a round trip through the page: a long text on a loaded machine takes a while.
    auto typed = driver.session("POST", "/element/" + e + "/value", object({{"text", text}}), 120000);
    EXPECT_TRUE(typed) << css << ": " << typed.error();
    return typed.has_value();
  }
  // `limit` is what the state takes on a quiet machine; the wait goes on three times as long
  // before it fails, for a loaded one.
  bool wait_long(const std::string& script, const std::string& expected, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + 3 * limit; std::chrono::steady_clock::now() < end;) {
      if (run_script(script) == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string count(const std::string& css) {
    return run_script("return String(document.querySelectorAll(\"" + css + "\").length)");
  }

  // Clicks 开始使用 with the page's own click, after the script has answered: the click hides
  // the window and ends its web view, which would take the script's answer with it, and
  // WebDriver's own click would wait on that window for good. The answer still has to cross
  // from the web process to the driver, so the click waits a little longer than one turn.
  bool finish_onboarding() {
    return run_script(
               "const b = document.evaluate(\"//button[normalize-space()='开始使用']\", document, null,"
               " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
               " if (!b || b.disabled) return 'missing'; setTimeout(() => b.click(), 100); return 'clicked';") ==
           "clicked";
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
    ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "基本设置已完成"));
    ASSERT_TRUE(finish_onboarding());
    (void)driver.session("POST", "/window", object({{"handle", main_window}}));
    ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
    ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  }

  // Texts that are the shell's or the core's internal words and must never reach a screen.
  std::string raw_text_on_screen() {
    return run_script(
        "const t = document.body.innerText;"
        " const m = t.match(/not found|not allowed by ACL|Command [a-z_:|]+/);"
        " return m ? m[0] : '';");
  }

  // The program killed as a crash would end it, then started again on the same folders and
  // attached to a new session.
  void restart_program() {
    app.kill();
    // A driver whose target died may keep its session and refuse a new one: a new driver.
    driver_process.kill();
    driver.set_session("");
    auto driver_program = find_program("WebKitWebDriver");
    ASSERT_TRUE(driver_program);
    start_driver(*driver_program, "driver-restarted.log", "WebDriver did not start again");
    if (HasFatalFailure()) return;
    start_program("app-restarted.out");
    if (HasFatalFailure()) return;
    create_session("app-restarted.out");
    if (HasFatalFailure()) return;
    main_window = window_with_label("main");
    ASSERT_FALSE(main_window.empty()) << "no main window after the restart";
    (void)driver.session("POST", "/window", object({{"handle", main_window}}));
  }

  // Every row of the open document's segment list, which puts only the rows on screen in the
  // page: the list is scrolled through, and each row's class and source text are kept, in order.
  std::vector<std::pair<std::string, std::string>> all_rows() {
    (void)driver.session("POST", "/timeouts", object({{"script", json::Value(std::int64_t{120000})}}));
    auto r = driver.session(
        "POST", "/execute/async",
        object({{"script",
                 "const done = arguments[arguments.length - 1]; const list = document.querySelector('.segment-list');"
                 " const seen = new Map(); const frame = () => new Promise(r => requestAnimationFrame(() =>"
                 " requestAnimationFrame(r)));"
                 " (async () => { for (let top = 0; ; top += Math.max(100, list.clientHeight / 2)) {"
                 "   list.scrollTop = top; await frame();"
                 "   for (const row of list.querySelectorAll('.segment-row')) seen.set(+row.dataset.rowIndex,"
                 "     [row.className, row.querySelector('.segment-source').textContent]);"
                 "   if (top >= list.scrollHeight) break; }"
                 "   list.scrollTop = 0; await frame();"
                 "   done(JSON.stringify([...seen.entries()].sort((a, b) => a[0] - b[0]).map(e => e[1]))); })();"},
                {"args", json::Value(json::Array{})}}),
        130000);
    std::vector<std::pair<std::string, std::string>> rows;
    EXPECT_TRUE(r && r->is_string()) << (r ? "no answer" : r.error());
    if (!r || !r->is_string()) return rows;
    auto v = json::parse(r->as_string());
    if (!v || !v->is_array()) return rows;
    for (const json::Value& row : v->as_array())
      rows.emplace_back(row.as_array().at(0).as_string(), row.as_array().at(1).as_string());
    return rows;
  }

  // The rectangle of the first element matching `css`, as "x,y,w,h".
  std::string rect(const std::string& css) {
    return run_script("const r = document.querySelector(\"" + css +
                      "\").getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round).join(',');");
  }

  std::string main_window;
};

}  // namespace velmora::e2e
