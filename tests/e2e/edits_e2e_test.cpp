// Hand-edited translations in the real window, against the RWKV batch service stand-in: a forced
// re-translation and a selection over edited rows ask first and can leave them; a re-translation
// paused while a batch is out leaves every row the text it had; a half-typed translation is still
// in its editor after another document was opened. Also the small manners of the document page:
// Escape closes the export menu, Tab stays inside the delete dialog.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "page_driver.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "shared/wait_for.h"

namespace velmora::e2e {
namespace {

// WebDriver's key codes.
constexpr const char* kEscape = "\xEE\x80\x8C";
constexpr const char* kTab = "\xEE\x80\x84";
constexpr const char* kShift = "\xEE\x80\x88";

class EditsUnderWebDriver : public PageUnderWebDriver {
 protected:
  void open_document(const fs::path& file) {
    std::ofstream(dialog_answers, std::ios::app) << file.string() << "\n";
    ASSERT_TRUE(click_button("打开文件"));
    ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === '" +
                              file.filename().string() + "' && document.querySelector('.segment-row') ? 'y' : ''",
                          "y", 60s))
        << run_script("return document.body.innerText");
  }
  void switch_to(const std::string& name) {
    ASSERT_EQ(run_script("[...document.querySelectorAll('.job-open')].find(b => b.textContent.includes('" + name +
                         "')).click(); return 'ok'"),
              "ok");
    ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === '" + name +
                              "' && document.querySelector('.segment-row') ? 'y' : ''",
                          "y", 30s));
  }
  // Opens row `index`'s editor, types `text` and, unless told otherwise, saves it.
  void edit_row(int index, const std::string& text, bool save = true) {
    ASSERT_TRUE(click(".segment-row[data-row-index='" + std::to_string(index) + "'] .segment-meta .link-button"));
    ASSERT_TRUE(type_into(".translation-editor textarea", text));
    if (!save) return;
    ASSERT_TRUE(click_button("保存译文"));
    ASSERT_TRUE(wait_until("return document.querySelector('.translation-editor') ? '' : 'closed'", "closed"));
  }
  std::string row_text(int index) {
    return run_script("return document.querySelector(\".segment-row[data-row-index='" + std::to_string(index) +
                      "'] .segment-translation\")?.textContent ?? ''");
  }
  // Presses the keys together (WebDriver's key codes), then lets them go in reverse order.
  void press(std::initializer_list<const char*> keys) {
    json::Array steps;
    for (const char* k : keys) steps.push_back(object({{"type", "keyDown"}, {"value", k}}));
    for (auto k = std::rbegin(keys); k != std::rend(keys); ++k)
      steps.push_back(object({{"type", "keyUp"}, {"value", *k}}));
    auto pressed = driver.session(
        "POST", "/actions",
        object({{"actions", json::Value(json::Array{object(
                                {{"type", "key"}, {"id", "keys"}, {"actions", json::Value(std::move(steps))}})})}}));
    ASSERT_TRUE(pressed) << pressed.error();
  }
  // Runs `action` in the page and answers the milliseconds until `condition` held, frame by
  // frame (-1: not within the limit).
  double time_until(const std::string& action, const std::string& condition) {
    (void)driver.session("POST", "/timeouts", object({{"script", json::Value(std::int64_t{120000})}}));
    auto r = driver.session("POST", "/execute/async",
                            object({{"script",
                                     "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
                                     " const tick = () => { let met = false; try { met = !!(" +
                                         condition +
                                         "); } catch (e) {}"
                                         " if (met) return done(String(performance.now() - t0));"
                                         " if (performance.now() - t0 > 100000) return done('-1');"
                                         " requestAnimationFrame(tick); }; (() => { " +
                                         action + " })(); requestAnimationFrame(tick);"},
                                    {"args", json::Value(json::Array{})}}),
                            130000);
    EXPECT_TRUE(r && r->is_string()) << (r ? "no answer" : r.error());
    return r && r->is_string() ? std::stod(r->as_string()) : -1;
  }
  // The text an async function body returns in the page.
  std::string run_async_text(const std::string& body) {
    auto r = driver.session("POST", "/execute/async",
                            object({{"script", "const done = arguments[arguments.length - 1]; (async () => { " + body +
                                                   " })().then(v => done(String(v)), e => done('error: ' + e));"},
                                    {"args", json::Value(json::Array{})}}),
                            120000);
    return r && r->is_string() ? r->as_string() : (r ? "no answer" : r.error());
  }
  // The rows' states and the run's own words, for a failure's message.
  std::string page_text() { return run_script("return document.querySelector('.document')?.innerText ?? ''"); }
  bool run_ended() {
    return wait_long(
        "return !document.querySelector('.segment-row.status-translating') &&"
        " [...document.querySelectorAll('button')].some(b => b.textContent === '翻译全部' && !b.disabled)"
        " ? 'y' : ''",
        "y", 60s);
  }
};

TEST_F(EditsUnderWebDriver, EditedRowsAreAskedAboutKeptThroughAPauseAndADocumentSwitch) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));

  const fs::path other = root / "other.txt";
  std::ofstream(other) << "Another short note.\n";
  // Twenty paragraphs: three batches of the default size, so a run can be caught between them.
  const fs::path text = root / "edits.txt";
  {
    std::ofstream out(text);
    for (int p = 0; p < 20; ++p) out << "Paragraph " << p << " of the harbour's logbook.\n\n";
  }
  ASSERT_NO_FATAL_FAILURE(open_document(other));
  ASSERT_NO_FATAL_FAILURE(open_document(text));
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.document-summary').textContent.includes('已完成 20 · 待翻译 0') ? 'y' : ''", "y",
      60s))
      << page_text();
  ASSERT_TRUE(run_ended()) << page_text();

  ASSERT_NO_FATAL_FAILURE(edit_row(0, "第一段，我自己的译文。"));
  ASSERT_NO_FATAL_FAILURE(edit_row(2, "第三段，我自己的译文。"));
  ASSERT_EQ(count(".segment-row.status-edited"), "2");

  // Forced: asked first, naming how many; leaving them out re-translates only the others.
  const std::size_t before = (*server)->request_count();
  ASSERT_TRUE(click_button("强制重译"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=dialog]')?.innerText.includes('2 段') ? 'y' : ''", "y"))
      << run_script("return document.body.innerText");
  save_screenshot("edits-asked.png");
  EXPECT_EQ((*server)->request_count(), before) << "the run started before the answer";
  ASSERT_TRUE(click_button("保留手动修改"));
  ASSERT_TRUE(
      velmora::test::wait_until([&] { return (*server)->request_count() >= before + 3; }, 30s, "three batches"));
  ASSERT_TRUE(run_ended()) << page_text();
  EXPECT_EQ(row_text(0), "第一段，我自己的译文。");
  EXPECT_EQ(row_text(2), "第三段，我自己的译文。");
  EXPECT_EQ(count(".segment-row.status-edited"), "2");
  // The kept rows were not sent.
  const auto sent = (*server)->requests();
  for (std::size_t i = before; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].body.find("Paragraph 0 "), std::string::npos);
    EXPECT_EQ(sent[i].body.find("Paragraph 2 "), std::string::npos);
  }

  // A selection over an edited row asks too; cancelling starts nothing.
  ASSERT_TRUE(click(".segment-row[data-row-index='0'] .segment-check input"));
  ASSERT_TRUE(click(".segment-row[data-row-index='1'] .segment-check input"));
  const std::size_t selected_before = (*server)->request_count();
  ASSERT_TRUE(click_button("翻译所选（2）"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=dialog]')?.innerText.includes('1 段') ? 'y' : ''", "y"));
  ASSERT_TRUE(click("[role=dialog] .button:not(.button-primary):not(.button-danger)"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=dialog]') ? '' : 'gone'", "gone"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ((*server)->request_count(), selected_before);
  EXPECT_EQ(row_text(0), "第一段，我自己的译文。");
  ASSERT_TRUE(click_button("取消选择"));

  // Forced over everything, paused while the second batch is out: every row keeps a text.
  (*server)->script({peers::RwkvReplyScript{}, peers::RwkvReplyScript{.hang = true}});
  const std::size_t paused_before = (*server)->request_count();
  ASSERT_TRUE(click_button("强制重译"));
  ASSERT_TRUE(click_button("覆盖"));
  ASSERT_TRUE(
      velmora::test::wait_until([&] { return (*server)->request_count() >= paused_before + 2; }, 30s, "second batch"));
  ASSERT_TRUE(
      wait_until("return document.querySelector('.document-summary').textContent.includes('翻译中 8') ? 'y' : ''", "y"))
      << page_text();
  ASSERT_TRUE(click_button("暂停"));
  ASSERT_TRUE(
      wait_long("return [...document.querySelectorAll('button')].some(b => b.textContent === '继续翻译')"
                " ? 'y' : ''",
                "y", 30s))
      << page_text();
  save_screenshot("edits-paused.png");
  EXPECT_EQ(count(".segment-translation.placeholder"), "0") << page_text();
  EXPECT_NE(run_script("return document.querySelector('.document-summary').textContent").find("已完成 20 · 待翻译 0"),
            std::string::npos)
      << page_text();
  // The rows of the batch that was out still read as they did before the run.
  EXPECT_EQ(row_text(8).rfind("[", 0), 0u) << row_text(8);
  EXPECT_EQ(row_text(2), "[Chinese] Paragraph 2 of the harbour's logbook.") << "overwritten, as chosen";

  // A translation typed and not saved, then another document and back: still in its editor.
  ASSERT_NO_FATAL_FAILURE(edit_row(5, "半句没有保存的译文", false));
  ASSERT_NO_FATAL_FAILURE(switch_to("other.txt"));
  ASSERT_NO_FATAL_FAILURE(switch_to("edits.txt"));
  ASSERT_TRUE(
      wait_until("return document.querySelector('.translation-editor textarea')?.value ?? ''", "半句没有保存的译文"))
      << page_text();
  save_screenshot("edits-draft-kept.png");
  ASSERT_TRUE(click_button("保存译文"));
  ASSERT_TRUE(wait_until("return document.querySelector('.translation-editor') ? '' : 'closed'", "closed"));
  EXPECT_EQ(row_text(5), "半句没有保存的译文");
}

TEST_F(EditsUnderWebDriver, EscapeClosesTheExportMenuAndTabStaysInTheDeleteDialog) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path text = root / "menu.txt";
  std::ofstream(text) << "One paragraph.\n";
  ASSERT_NO_FATAL_FAILURE(open_document(text));
  // The export needs a translation file, made when the document first opens.
  ASSERT_TRUE(
      wait_long("return [...document.querySelectorAll('button')].some(b => b.textContent === '导出' &&"
                " !b.disabled) ? 'y' : ''",
                "y", 30s));
  ASSERT_TRUE(click_button("导出"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=menu]') ? 'open' : ''", "open"));
  ASSERT_NO_FATAL_FAILURE(press({kEscape}));
  EXPECT_TRUE(wait_until("return document.querySelector('[role=menu]') ? 'open' : 'closed'", "closed"));

  ASSERT_TRUE(click("button[aria-label='删除 menu.txt']"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=dialog]') ? 'y' : ''", "y"));
  // Tab after Tab, forward and back: the focus never leaves the dialog.
  std::string outside;
  for (int i = 0; i < 6; ++i) {
    if (i < 3) {
      ASSERT_NO_FATAL_FAILURE(press({kTab}));
    } else {
      ASSERT_NO_FATAL_FAILURE(press({kShift, kTab}));
    }
    const std::string where = run_script(
        "return document.activeElement.closest('[role=dialog]') ? 'inside' :"
        " document.activeElement.outerHTML.slice(0, 80)");
    if (where != "inside") outside += where + "; ";
  }
  EXPECT_EQ(outside, "");
  ASSERT_TRUE(click_button("取消"));
}

// What the window cannot do is said before it asks anything, and what is there already before
// a second copy is made; 历史版本 closes with Esc like a dialog, focus going back to its button.
TEST_F(EditsUnderWebDriver, AnUnfinishedExportAndAFileImportedAgainAreSaidBeforeAnythingIsAsked) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path text = root / "notes.txt";
  std::ofstream(text) << "First note.\n\nSecond note.\n";
  ASSERT_NO_FATAL_FAILURE(open_document(text));
  ASSERT_TRUE(
      wait_long("return [...document.querySelectorAll('button')].some(b => b.textContent === '导出' &&"
                " !b.disabled) ? 'y' : ''",
                "y", 30s));

  // Nothing is translated: the export says so, and never asked the core for a save dialog.
  ASSERT_EQ(
      run_script("const f = window.fetch; window.__asked = [];"
                 " window.fetch = (url, options) => { window.__asked.push(String(url)); return f(url, options); };"
                 " return 'ok'"),
      "ok");
  ASSERT_TRUE(click_button("导出"));
  ASSERT_TRUE(click_button("仅译文"));
  ASSERT_TRUE(wait_until(
      "return document.body.innerText.includes('还有 2 段没有完成翻译，全部完成后才能导出。') ? 'y' : ''", "y"))
      << run_script("return document.body.innerText");
  save_screenshot("export-refused-first.png");
  EXPECT_EQ(run_script("return window.__asked.filter(u => u.includes('export')).join(' ')"), "");

  // The same file once more: the window says it is there and opens it.
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until(
      "return document.querySelector('[role=dialog]')?.innerText.includes('已经在文档列表中') ? 'y' : ''", "y"))
      << run_script("return document.body.innerText");
  save_screenshot("import-again.png");
  // The file dialog was asked for through the same calls the export would have used.
  EXPECT_NE(run_script("return window.__asked.join(' ')").find("pick_velmora_import_path"), std::string::npos);
  ASSERT_TRUE(click_button("打开已有的文档"));
  ASSERT_TRUE(wait_until("return document.querySelector('[role=dialog]') ? '' : 'closed'", "closed"));
  EXPECT_EQ(run_script("return String([...document.querySelectorAll('.job-open')]"
                       ".filter(b => b.textContent.includes('notes.txt')).length)"),
            "1");
  // The export's message is about this document: it goes when another one is opened.
  ASSERT_NO_FATAL_FAILURE(switch_to("欢迎使用 Velmora.md"));
  EXPECT_EQ(run_script("return document.body.innerText.includes('全部完成后才能导出') ? 'still there' : 'gone'"),
            "gone");
  ASSERT_NO_FATAL_FAILURE(switch_to("notes.txt"));

  ASSERT_EQ(
      run_script("const b = [...document.querySelectorAll('button')].find(b => b.textContent.startsWith('历史版本'));"
                 " b.focus(); b.click(); return 'ok'"),
      "ok");
  ASSERT_TRUE(wait_until("return document.querySelector('aside.revisions') ? 'y' : ''", "y"));
  ASSERT_NO_FATAL_FAILURE(press({kEscape}));
  EXPECT_TRUE(wait_until("return document.querySelector('aside.revisions') ? 'open' : 'closed'", "closed"));
  EXPECT_EQ(run_script("return document.activeElement.textContent"), "历史版本");
}

// A translation half typed when the window is closed is in its editor after the next start.
TEST_F(EditsUnderWebDriver, AHalfTypedTranslationComesBackAfterTheWindowIsClosed) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path text = root / "letter.txt";
  std::ofstream(text) << "Dear reader,\n\nThe second paragraph.\n";
  ASSERT_NO_FATAL_FAILURE(open_document(text));
  ASSERT_NO_FATAL_FAILURE(edit_row(1, "半句译文", false));
  save_screenshot("draft-before-close.png");

  // The window's own close button, pressed by the page: the answer would not outlive the window.
  ASSERT_EQ(run_script("setTimeout(() => document.querySelector('.window-close').click(), 100); return 'ok'"), "ok");
  auto status = app.wait_for_exit(60s);
  ASSERT_TRUE(status) << "the program did not exit";
  EXPECT_EQ(*status, 0);
  driver.set_session("");

  ASSERT_NO_FATAL_FAILURE(restart_program());
  ASSERT_TRUE(wait_long("return document.querySelector('.translation-editor textarea')?.value ?? ''", "半句译文", 60s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("return document.querySelector('[data-testid=document-name]')?.textContent"), "letter.txt");
  save_screenshot("draft-after-restart.png");
}

// About 2.9 MB of text in 20,000 paragraphs.
TEST_F(EditsUnderWebDriver, ALongTextsListReachesItsLastRowAndItsSourceEditorOpensFast) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path text = root / "long.txt";
  {
    std::ofstream out(text);
    for (int p = 0; p < 20000; ++p)
      out << "Paragraph " << p
          << " explains how a long document is split, translated and kept on this machine, one"
             " paragraph after the other, in its own words.\n\n";
  }
  std::printf("[edits] long.txt: %.1f MB\n", static_cast<double>(fs::file_size(text)) / 1e6);
  ASSERT_NO_FATAL_FAILURE(open_document(text));

  // One jump to the bottom, as a drag of the scroll bar to its end: the last row comes into view
  // and stays there once the rows around it are measured.
  const double reached = time_until("const l = document.querySelector('.segment-list'); l.scrollTop = l.scrollHeight;",
                                    "document.querySelector(\".segment-row[data-row-index='19999']\")");
  std::this_thread::sleep_for(1500ms);
  const std::string last = run_script(
      "const l = document.querySelector('.segment-list').getBoundingClientRect();"
      " const r = document.querySelector(\".segment-row[data-row-index='19999']\")?.getBoundingClientRect();"
      " return r ? (r.bottom <= l.bottom + 1 && r.top >= l.top ? 'in view' : 'at ' + Math.round(r.top) + '-' +"
      " Math.round(r.bottom) + ' of ' + Math.round(l.top) + '-' + Math.round(l.bottom)) : 'not in the page'");
  save_screenshot("long-list-bottom.png");
  EXPECT_GE(reached, 0);
  EXPECT_EQ(last, "in view");

  // The same run's yardstick: the export menu opened and closed, a small change of the page.
  const double menu =
      time_until("[...document.querySelectorAll('button')].find(b => b.textContent === '导出').click();",
                 "document.querySelector('[role=menu]')");
  ASSERT_GE(menu, 0);
  (void)run_script("window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return 'ok'");
  ASSERT_TRUE(wait_until("return document.querySelector('[role=menu]') ? '' : 'closed'", "closed"));
  const double editor =
      time_until("[...document.querySelectorAll('button')].find(b => b.textContent === '编辑原文').click();",
                 "document.querySelector('.source-part')?.value.startsWith('Paragraph 0 ')");
  std::printf("[edits] the list's end in view after %.0f ms; 编辑原文 opened in %.0f ms (the export menu in %.0f ms)\n",
              reached, editor, menu);
  save_screenshot("long-source-editor.png");
  EXPECT_GE(editor, 0);
  EXPECT_LE(editor, std::max(1500.0, 15 * menu));
  // Far down, edited, saved: the whole text comes back with the change.
  ASSERT_EQ(run_script("const b = document.querySelector('.source-parts'); b.scrollTop = b.scrollHeight; return 'ok'"),
            "ok");
  ASSERT_TRUE(wait_until("return document.querySelector(\"[aria-label='原文第 100 部分']\") ? 'y' : ''", "y"));
  ASSERT_TRUE(type_into("[aria-label='原文第 100 部分']", "The last paragraph, typed again."));
  const std::string typed = run_script("return document.querySelector(\"[aria-label='原文第 100 部分']\").value");
  const std::string focus = run_script(
      "const a = document.activeElement; const c = [...document.querySelectorAll('.source-part')]"
      ".filter(t => t.value.includes('typed again')).map(t => t.getAttribute('aria-label'));"
      " return (a?.getAttribute('aria-label') ?? a?.tagName) + '; typed text in: ' + c.join(', ')");
  const double saved =
      time_until("[...document.querySelectorAll('button')].find(b => b.textContent === '保存原文').click();",
                 "!document.querySelector('.source-editor') && document.querySelector('.segment-row')");
  std::printf("[edits] the source saved and cut again in %.0f ms\n", saved);
  ASSERT_GE(saved, 0) << page_text();
  // The rows come back before the summary has counted them again.
  EXPECT_TRUE(wait_until(
      "return document.querySelector('.document-summary')?.textContent.includes('共 19801 段') ? 'y' : ''", "y"))
      << run_script("return document.querySelector('.document-summary').textContent") << "; the part held \""
      << typed.substr(0, 80) << "\" (focus: " << focus << "); the stored job has "
      << run_async_text(
             "const b = window.__VELMORA_BRIDGE__; const jobs = await b.invoke('list_velmora_jobs', {});"
             " const j = jobs.find(j => j.filename === 'long.txt');"
             " return j.segmentCount + ' segments, updated ' + j.updatedAt;");
}

// The README's first steps, as written: the stand-in started with its input held open, then the
// first-run window's remote service and its PDF step with the development pack the build makes.
TEST_F(EditsUnderWebDriver, TheReadmesFirstStepsWorkAsWritten) {
  const fs::path stand_in = fs::path(VELMORA_BINARY_DIR) / "tests/peers/rwkv_batch_server";
  const fs::path pack = fs::path(VELMORA_BINARY_DIR) / "engine-pack/velmora-pdf2zh-linux-x64.tar.gz";
  ASSERT_TRUE(fs::exists(stand_in)) << stand_in;
  ASSERT_TRUE(fs::exists(pack)) << pack;
  const fs::path printed = root / "stand-in.out";
  auto server =
      Child::spawn({"/bin/sh", "-c", "sleep infinity | " + stand_in.string() + " --answers chinese"}, env, printed);
  ASSERT_TRUE(server) << server.error();
  std::string address;
  ASSERT_TRUE(velmora::test::wait_until(
      [&] {
        address = read_file(printed);
        return address.find('\n') != std::string::npos;
      },
      10s, "the stand-in's address"));
  address = address.substr(0, address.find('\n'));
  ASSERT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(server->wait_for_exit(0ms)) << "the stand-in stopped serving";

  const std::string onboarding = window_with_label("onboarding");
  ASSERT_FALSE(onboarding.empty());
  main_window = window_with_label("main");
  (void)driver.session("POST", "/window", object({{"handle", onboarding}}));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1') ? 'ready' : ''", "ready"));
  // 1. 改用远程服务, the service type, the printed address, 测试连接, then 下一步.
  ASSERT_TRUE(click_button("改用远程服务"));
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "连接远程翻译服务"));
  ASSERT_EQ(run_script("return document.querySelector(\"option[value='rwkv-lightning-contents']\").textContent"),
            "RWKV 批量翻译服务");
  ASSERT_TRUE(click("option[value='rwkv-lightning-contents']"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", address));
  ASSERT_TRUE(click_button("测试连接"));
  ASSERT_TRUE(wait_long("return document.querySelector('.onboarding-step .inline-ok') ? 'y' : ''", "y", 30s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(click_button("下一步"));
  // 2. The PDF step: 从本地压缩包安装 with the build's pack, then 下一步 once it says 已就绪.
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "安装 PDF 处理组件"));
  ASSERT_TRUE(wait_long("return document.body.innerText.includes('正在检查') ? '' : 'y'", "y", 30s));
  std::ofstream(dialog_answers, std::ios::app) << pack.string() << "\n";
  ASSERT_TRUE(click_button("从本地压缩包安装"));
  ASSERT_TRUE(wait_long("return document.querySelector('[data-testid=pdf-pack-state]')?.textContent", "已就绪", 120s))
      << run_script("return document.body.innerText");
  save_screenshot("readme-pdf-step.png");
  ASSERT_TRUE(click_button("下一步"));
  // 3. 开始使用, then a document and 翻译全部.
  ASSERT_TRUE(wait_until("return document.querySelector('.onboarding-step h1').textContent", "准备就绪"))
      << run_script("return document.body.innerText");
  save_screenshot("readme-finish.png");
  ASSERT_TRUE(finish_onboarding());
  (void)driver.session("POST", "/window", object({{"handle", main_window}}));
  ASSERT_TRUE(wait_until("return document.visibilityState", "visible"));
  const fs::path text = root / "first.txt";
  std::ofstream(text) << "The first document anyone translates here.\n";
  ASSERT_NO_FATAL_FAILURE(open_document(text));
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.document-summary').textContent.includes('已完成 1') ? 'y' : ''", "y", 60s))
      << page_text();
  save_screenshot("readme-translated.png");
}

}  // namespace
}  // namespace velmora::e2e
