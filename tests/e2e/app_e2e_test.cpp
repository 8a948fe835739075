// The real program under Xvfb, driven from outside through WebKit's WebDriver.
#include "app_under_webdriver.h"

namespace velmora::e2e {
namespace {

TEST_F(AppUnderWebDriver, OnboardsOnEmptyFoldersThenShowsMainAndExitsCleanlyWhenMainCloses) {
  std::string onboarding = window_with_label("onboarding");
  ASSERT_FALSE(onboarding.empty()) << "no onboarding window";
  std::string main = window_with_label("main");
  ASSERT_FALSE(main.empty()) << "no main window";
  EXPECT_EQ(run_script("return document.visibilityState"), "hidden") << "main starts hidden";

  (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
  EXPECT_EQ(run_script("return document.visibilityState"), "visible");
  auto decision = driver.session("POST", "/execute/async",
                                 object({{"script",
                                          "const done = arguments[arguments.length - 1];"
                                          "window.__VELMORA_BRIDGE__.invoke('get_onboarding_decision', {})"
                                          ".then(r => done(JSON.stringify(r)), e => done('error: ' + e));"},
                                         {"args", json::Value(json::Array{})}}));
  ASSERT_TRUE(decision && decision->is_string()) << (decision ? "" : decision.error());
  auto parsed = json::parse(decision->as_string());
  ASSERT_TRUE(parsed) << decision->as_string();
  EXPECT_TRUE(parsed->find("needsOnboarding")->as_bool());
  EXPECT_FALSE(parsed->find("isReturningUser")->as_bool());

  // A refused plug-in command and a name this build lacks reject with their code, the shell's
  // text and the command's name; a command's own failure with its code and the core's text.
  EXPECT_EQ(invoke_to_string("plugin:window|set_title", "{title: 'x'}"),
            R"(error: {"code":"command-not-allowed","message":"Command plugin:window|set_title not allowed by ACL",)"
            R"("detail":"plugin:window|set_title"})");
  EXPECT_EQ(invoke_to_string("no_such_command", "{}"),
            R"(error: {"code":"command-not-found","message":"Command no_such_command not found",)"
            R"("detail":"no_such_command"})");
  EXPECT_EQ(invoke_to_string("load_velmora_job", "{}"),
            R"(error: {"code":"invalid-arguments","message":"invalid args `jobId` for command `load_velmora_job`: )"
            R"(command load_velmora_job missing required key jobId"})");
  // An invocation without the shell's key is dropped, and the drop is logged.
  auto forged = driver.session(
      "POST", "/execute/async",
      object(
          {{"script",
            "const done = arguments[arguments.length - 1];"
            "fetch('ipc://localhost/get_onboarding_decision', {method: 'POST', headers: {'Content-Type': 'text/plain'},"
            " body: JSON.stringify({key: '0'.repeat(64), command: 'get_onboarding_decision', args: {}})})"
            ".then(r => done(String(r.status)), e => done('error: ' + e));"},
           {"args", json::Value(json::Array{})}}));
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->as_string(), "403");
  // The skip path through the real pages: skip the runtime, skip the PDF pack, start.
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1') ? 'ready' : ''", "ready"))
      << run_script("return document.body.innerHTML");
  save_screenshot("onboarding.png");
  ASSERT_TRUE(click_button("跳过，稍后在设置中配置"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
  ASSERT_TRUE(click_button("跳过"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "基本设置已完成"));
  save_screenshot("onboarding-finish.png");
  // This click hides its own window and ends its web view, which keeps WebDriver's native
  // click from ever answering; the page's own click, once the script's answer has reached the
  // driver, does not.
  EXPECT_EQ(run_script("const b = document.evaluate(\"//button[normalize-space()='开始使用']\", document, null,"
                       " XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                       " if (!b || b.disabled) return 'missing'; setTimeout(() => b.click(), 100); return 'clicked';"),
            "clicked");

  (void)driver.session("POST", "/window", object({{"handle", main}}));
  ASSERT_TRUE(wait_until("return document.visibilityState", "visible")) << "main was not shown";
  std::string after = invoke_to_string("get_onboarding_decision", "{}");
  EXPECT_NE(after.find("\"completed\":true"), std::string::npos) << after;
  ASSERT_TRUE(wait_until("return document.querySelector('.app') ? 'y' : ''", "y"));
  save_screenshot("main.png");
  fs::path state = root / "home/data/com.velmora.desktop/onboarding.json";
  EXPECT_TRUE(read_file(state).find("\"skippedLocalInstall\": true") != std::string::npos) << read_file(state);
  // The hidden onboarding lets its web process go; main keeps its own.
  int web_processes = 0;
  for (int i = 0; i < 50 && (web_processes = program_memory(app.pid()).web_processes) != 1; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(web_processes, 1) << program_memory(app.pid()).detail;
  // Reopened, the onboarding builds its page again.
  (void)driver.session("POST", "/window", object({{"handle", main}}));
  (void)invoke_to_string("reopen_onboarding_window", "{}");
  std::string reopened;
  for (int i = 0; i < 50 && reopened.empty(); ++i) {
    reopened = window_with_label("onboarding");
    if (reopened.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(reopened.empty()) << "the reopened onboarding has no page";
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1') ? 'ready' : ''", "ready"));
  save_screenshot("onboarding-reopened.png");

  (void)driver.session("POST", "/window", object({{"handle", main}}));
  (void)driver.session("DELETE", "/window");
  auto status = app.wait_for_exit(20s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_EQ(*status, 0);
  std::string log = read_file(root / "home/data/com.velmora.desktop/logs/velmora.log");
  EXPECT_NE(log.find("=== Velmora log started ==="), std::string::npos) << log;
  EXPECT_NE(log.find("[ipc] dropped an invocation: wrong invoke key"), std::string::npos) << log;
  // A clean start and exit logs nothing alarming (the log holds the program's stderr, GLib's
  // criticals and warnings with it: the web view's settings once logged one at every start).
  EXPECT_EQ(log.find("CRITICAL"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  driver.set_session("");
}

// The harness guessed a display number and waited a fixed time for its socket ("Xvfb did not
// start" once under load), and killed the server so that its lock file stayed behind.
TEST(XServerOfOurOwn, ReportsAFreeDisplayWhenReadyAndLeavesNoLockFileWhenStopped) {
  auto xvfb = find_program("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
  const fs::path log = fs::temp_directory_path() / ("velmora-xvfb-" + std::to_string(::getpid()) + ".log");
  auto first = XServer::start(*xvfb, log, std::chrono::seconds(60));
  ASSERT_TRUE(first) << first.error();
  auto second = XServer::start(*xvfb, log, std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->display(), second->display());
  const std::string lock = "/tmp/.X" + std::to_string(first->display()) + "-lock";
  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(first->display());
  EXPECT_TRUE(fs::exists(socket));
  const pid_t first_pid = first->pid();
  first->stop();
  second->stop();
  // A test running beside this one may start its own server on the freed number at once. With
  // -displayfd Xvfb writes no lock file, so a socket that is still there must be one some live
  // process has bound: a file left behind by ours is bound by nobody.
  const auto taken_by_another = [&] {
    std::ifstream in(lock);
    pid_t owner = 0;
    return static_cast<bool>(in >> owner) && owner != first_pid;
  };
  EXPECT_TRUE(!fs::exists(lock) || taken_by_another());
  EXPECT_TRUE(!fs::exists(socket) || unix_socket_bound(socket) || !fs::exists(socket));
  fs::remove(log);
}

}  // namespace
}  // namespace velmora::e2e
