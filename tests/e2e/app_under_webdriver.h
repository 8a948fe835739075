// app_under_webdriver.h: the fixture of the end-to-end tests: the real program on empty data
// folders under its own Xvfb, with its own WebKitWebDriver, and small helpers to drive its pages.
// File dialogs are answered from `dialog_answers` (one path per line; see scripted_dialogs.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "shared/build_programs.h"
#include "updates/minisign.h"
#include "webdriver_session.h"

namespace velmora::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v(json::Object{});
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

struct ProcessMemory {
  std::uint64_t total_kb = 0;
  std::uint64_t program_kb = 0;  // the root process's own share of total_kb
  std::string detail;  // "name pid kB" per counted process
  int web_processes = 0;
};

inline std::string status_field(const std::string& status, const std::string& key) {
  std::size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  std::size_t start = status.find_first_not_of(" \t", at + key.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// VmRSS of `root` and of every WebKit process below it (the web and network processes, also
// when started through a sandbox helper).
inline ProcessMemory program_memory(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> status;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::string text = "\n" + read_file(entry.path() / "status");
    if (text.size() < 2) continue;
    parent[pid] = static_cast<pid_t>(std::atol(status_field(text, "PPid").c_str()));
    status[pid] = std::move(text);
  }
  ProcessMemory out;
  for (const auto& [pid, text] : status) {
    bool below = false;
    for (pid_t p = pid; p > 1 && !below; p = parent.contains(p) ? parent[p] : 0) below = p == root;
    const std::string name = status_field(text, "Name");
    if (!below || (pid != root && name.rfind("WebKit", 0) != 0)) continue;
    const std::uint64_t kb = std::strtoull(status_field(text, "VmRSS").c_str(), nullptr, 10);
    out.total_kb += kb;
    if (pid == root) out.program_kb = kb;
    out.detail += name + " " + std::to_string(pid) + " " + std::to_string(kb) + " kB (anon " +
                  status_field(text, "RssAnon") + ", file " + status_field(text, "RssFile") + ", shmem " +
                  status_field(text, "RssShmem") + ")\n";
    if (name.rfind("WebKitWebProces", 0) == 0) ++out.web_processes;
  }
  return out;
}

class AppUnderWebDriver : public ::testing::Test {
 protected:
  // Whether `child` came to listen on `port` itself. The port was free when picked, but a
  // parallel test may bind it first: then our child cannot bind it (a driver ends, the program
  // goes on without an inspector) and a client would reach the other test's process.
  static bool listens_itself(Child& child, std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      switch (port_owner(port, child.pid())) {
        case PortOwner::Group: return true;
        case PortOwner::Other: return false;
        case PortOwner::None: break;
      }
      if (child.wait_for_exit(0ms)) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // WebKitWebDriver on a port of its own, logging to `log_name`, waited for until it answers.
  void start_driver(const fs::path& driver_program, const std::string& log_name, const char* not_ready) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = free_port();
      auto d = Child::spawn({driver_program.string(), "--port=" + std::to_string(port)}, env, root / log_name);
      ASSERT_TRUE(d) << d.error();
      driver_process = std::move(*d);
      if (!listens_itself(driver_process, port, 20s)) {
        driver_process.kill();
        continue;
      }
      driver = WebDriver("http://127.0.0.1:" + std::to_string(port));
      bool ready = false;
      for (int i = 0; i < 100 && !ready; ++i) {
        ready = driver.call("GET", "/status", std::nullopt, 2000).has_value();
        if (!ready) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(ready) << not_ready;
      return;
    }
    FAIL() << not_ready << ": no port of its own\n" << read_file(root / log_name);
  }

  // The program in automation mode with its inspector server on a port of its own, output to
  // `out_name`.
  void start_program(const std::string& out_name) {
    std::vector<std::string> app_env = env;
    app_env.push_back("VELMORA_TEST_DIALOG_ANSWERS=" + dialog_answers.string());
    for (int attempt = 0; attempt < 5; ++attempt) {
      inspector_port = free_port();
      std::vector<std::string> with_port = app_env;
      with_port.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector_port));
      auto a = Child::spawn({program.string(), "--automation"}, with_port, root / out_name);
      ASSERT_TRUE(a) << a.error();
      app = std::move(*a);
      if (listens_itself(app, inspector_port, 60s)) return;
      app.kill();
    }
    FAIL() << "the program did not listen on an inspector port of its own\n" << read_file(root / out_name);
  }

  // A session of our driver on our program: both ports are confirmed ours.
  void create_session(const std::string& out_name) {
    json::Value options = object({{"targetAddress", "127.0.0.1:" + std::to_string(inspector_port)}});
    json::Value caps =
        object({{"capabilities", object({{"alwaysMatch", object({{"webkitgtk:browserOptions", options}})}})}});
    std::expected<json::Value, std::string> created = std::unexpected(std::string("not tried"));
    for (int i = 0; i < 20; ++i) {
      created = driver.call("POST", "/session", caps, 20000);
      if (created) break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(created) << created.error() << "\n" << read_file(root / out_name);
    driver.set_session(created->find("value")->find("sessionId")->as_string());
  }

  void SetUp() override {
    auto xvfb = find_program("Xvfb");
    auto driver_program = find_program("WebKitWebDriver");
    if (!xvfb || !driver_program) GTEST_SKIP() << "Xvfb or WebKitWebDriver is not installed";
    // VELMORA_E2E_PROGRAM runs another build of the program (an earlier one, to compare figures).
    const char* other = std::getenv("VELMORA_E2E_PROGRAM");
    program = other && *other ? fs::path(other) : velmora::test::build_program("velmora");
    ASSERT_TRUE(fs::exists(program)) << program;
    artefacts = fs::path(VELMORA_BINARY_DIR) / "e2e-artifacts";
    fs::create_directories(artefacts);
    root = fs::temp_directory_path() / ("velmora-e2e-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");

    auto x = XServer::start(*xvfb, root / "xvfb.log", 60s);
    ASSERT_TRUE(x) << x.error() << "\n" << read_file(root / "xvfb.log");
    xserver = std::move(*x);
    display = xserver.display();

    const std::string home = (root / "home").string();
    env = {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
           "XDG_CACHE_HOME=" + home + "/cache", "DISPLAY=" + xserver.display_name()};
    // A sanitizer run holds the program the driver starts to the same options as the tests.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        env.push_back(std::string(name) + "=" + value);
    }
    dialog_answers = root / "dialog-answers.txt";
    std::ofstream{dialog_answers};
    start_program("app.out");
    if (HasFatalFailure()) return;
    start_driver(*driver_program, "driver.log", "WebDriver did not start");
    if (HasFatalFailure()) return;
    create_session("app.out");
  }

  void TearDown() override {
    if (!driver.session_id().empty())
      (void)driver.call("DELETE", "/session/" + driver.session_id(), std::nullopt, 5000);
    app.kill();
    driver_process.kill();
    xserver.stop();
    if (!root.empty()) fs::remove_all(root);
  }

  std::string run_script(const std::string& script) {
    auto r =
        driver.session("POST", "/execute/sync", object({{"script", script}, {"args", json::Value(json::Array{})}}));
    EXPECT_TRUE(r) << r.error();
    return r && r->is_string() ? r->as_string() : std::string();
  }

  // The handle of the window whose page reports `label`.
  std::string window_with_label(const std::string& label) {
    auto handles = driver.session("GET", "/window/handles");
    if (!handles) return "";
    for (const json::Value& h : handles->as_array()) {
      (void)driver.session("POST", "/window", object({{"handle", h}}));
      if (run_script("return window.__VELMORA_BRIDGE__ ? window.__VELMORA_BRIDGE__.windowLabel : ''") == label) {
        return h.as_string();
      }
    }
    return "";
  }

  void save_screenshot(const std::string& name) {
    std::this_thread::sleep_for(300ms);  // let the last change reach the screen
    // Painted without compositing, a view answers a screenshot after its next paint, which an
    // idle page never makes: a speck nobody sees repaints for a moment.
    (void)run_script(
        "const d = document.createElement('div'); d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;"
        "pointer-events:none;opacity:0.01;background:#000'; let n = 0; const t = setInterval(() => {"
        " if (++n > 30) { clearInterval(t); d.remove(); return; } if (d.isConnected) d.remove();"
        " else document.documentElement.appendChild(d); }, 50); return 'ok'");
    auto shot = driver.session("GET", "/screenshot");
    ASSERT_TRUE(shot && shot->is_string()) << (shot ? "" : shot.error());
    auto png = updates::decode_base64(shot->as_string());
    ASSERT_TRUE(png);
    std::ofstream(artefacts / name, std::ios::binary) << *png;
  }

  // How long the waits for a state go on: at least so many tries and at least this long, so a
  // loaded machine or one of two cores, where each round trip is slower, still sees the state.
  // A wait ends as soon as the state is there: only a failure takes the whole time.
  static constexpr auto kStateWait = 60s;
  static bool keep_waiting(int tries, int at_least, std::chrono::steady_clock::time_point end) {
    return tries < at_least || std::chrono::steady_clock::now() < end;
  }

  // Clicks the button whose text is `text` in the current window.
  bool click_button(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kStateWait;
    for (int i = 0; keep_waiting(i, 50, end); ++i) {
      auto found = driver.session(
          "POST", "/element",
          object({{"using", "xpath"}, {"value", "//button[normalize-space()='" + text + "' and not(@disabled)]"}}));
      if (found) {
        std::string element = found->as_object().begin()->second.as_string();
        auto clicked = driver.session("POST", "/element/" + element + "/click", object({}));
        EXPECT_TRUE(clicked) << clicked.error();
        return clicked.has_value();
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no button " << text;
    return false;
  }

  // The answer of a command invoked through the page's bridge, as JSON text; a failure as
  // "error: " and the JSON of what the promise rejected with.
  std::string invoke_to_string(const std::string& command, const std::string& args) {
    auto r =
        driver.session("POST", "/execute/async",
                       object({{"script",
                                "const done = arguments[arguments.length - 1];"
                                "window.__VELMORA_BRIDGE__.invoke('" +
                                    command + "', " + args +
                                    ")"
                                    ".then(r => done(JSON.stringify(r)), e => done('error: ' + JSON.stringify(e)));"},
                               {"args", json::Value(json::Array{})}}));
    EXPECT_TRUE(r) << r.error();
    return r && r->is_string() ? r->as_string() : std::string();
  }

  bool wait_until(const std::string& script, const std::string& expected) {
    const auto end = std::chrono::steady_clock::now() + kStateWait;
    for (int i = 0; keep_waiting(i, 100, end); ++i) {
      if (run_script(script) == expected) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path program, artefacts, root, dialog_answers;
  int display = 0;
  std::uint16_t inspector_port = 0;
  std::vector<std::string> env;
  XServer xserver;
  Child app, driver_process;
  WebDriver driver{""};
};

}  // namespace velmora::e2e
