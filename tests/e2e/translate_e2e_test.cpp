// A translator's first document in the real program, against the RWKV batch service stand-in:
// a blank document typed in, the remote service set on the settings page, translate all, one
// translation edited, and a bilingual export to a path the scripted save dialog answers.
#include <algorithm>
#include <chrono>
#include <regex>

#include "page_driver.h"
#include "peers/llama_server/llama_server.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "shared/wait_for.h"

namespace velmora::e2e {
namespace {

using TranslateUnderWebDriver = PageUnderWebDriver;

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
  // The rows may read "done" from a progress poll before the run has answered; the text is then
  // there too, and stays when the run's end hands the rows its final list.
  const std::string first_row = "document.querySelector('.segment-row .segment-translation').textContent";
  EXPECT_TRUE(wait_until("return " + first_row + ".includes('" + first + "') ? 'y' : ''", "y"));
  std::string shown = run_script("return " + first_row);
  EXPECT_NE(shown.find(first), std::string::npos) << "the stand-in's translation of the first paragraph: " << shown;

  // Edit the second translation.
  ASSERT_TRUE(
      wait_until("return String(document.querySelectorAll('.segment-row .segment-meta .link-button').length)", "2"));
  ASSERT_EQ(run_script("document.querySelectorAll('.segment-row .segment-meta .link-button')[1].click(); return 'ok'"),
            "ok");
  const std::string edited = "傍晚时分，桥已禁止车辆通行。";
  ASSERT_TRUE(type_into(".translation-editor textarea", edited));
  ASSERT_TRUE(click_button("保存译文"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row.status-edited').length)", "1"))
      << run_script("return document.body.innerText");
  save_screenshot("job-list.png");

  fs::path exported = root / "exports" / "bilingual.txt";
  fs::create_directories(exported.parent_path());
  std::ofstream(dialog_answers, std::ios::app) << exported.string() << "\n";
  ASSERT_TRUE(click_button("导出"));
  ASSERT_TRUE(click_button("双语对照"));
  // The export renames a whole file into place: once there, it is complete.
  ASSERT_TRUE(velmora::test::wait_until([&] { return fs::exists(exported); }, 30s, exported.string()))
      << run_script("return document.body.innerText");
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
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until(
      "return document.querySelector('.toolbar-title') ? document.querySelector('.toolbar-title').textContent : ''",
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

// A real README (minisign's, scripts/setup installs it): each wrapped list item is one row
// that reads as one flowing sentence, not a row per line.
TEST_F(TranslateUnderWebDriver, ARealReadmeShowsEachWrappedListItemAsOneRow) {
  const fs::path readme = "/usr/share/doc/minisign/README.md";
  ASSERT_TRUE(fs::exists(readme)) << "install minisign (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path copy = root / "README.md";
  fs::copy_file(readme, copy);
  std::ofstream(dialog_answers, std::ios::app) << copy.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until(
      "return document.querySelector('.toolbar-title') ? document.querySelector('.toolbar-title').textContent : ''",
      "README.md"))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(wait_until("return document.querySelectorAll('.segment-row').length > 0 ? 'y' : ''", "y"))
      << run_script("return document.body.innerText");
  const auto rows = all_rows();
  auto is_item = [](const auto& row) { return row.first.find("kind-list_item") != std::string::npos; };
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), is_item), 17);
  auto minizign = std::find_if(rows.begin(), rows.end(),
                               [&](const auto& row) { return is_item(row) && row.second.starts_with("minizign"); });
  ASSERT_NE(minizign, rows.end());
  EXPECT_EQ(minizign->second, "minizign is a compact implementation in Zig, that can also use ssh-encoded keys.");
  // Wrapped lines of the README's items, which were rows of their own.
  const std::regex wrapped("^(implementation in Zig|with minisign\\.|WAPM\\.|in Go to verify)");
  for (const auto& row : rows) EXPECT_FALSE(std::regex_search(row.second, wrapped)) << row.second;
  // The item in view, for the screenshot.
  const std::string index = std::to_string(minizign - rows.begin());
  ASSERT_EQ(run_script("const list = document.querySelector('.segment-list'); list.scrollTop ="
                       " list.scrollHeight * " +
                       index + " / " + std::to_string(rows.size()) + " - list.clientHeight / 3; return 'ok'"),
            "ok");
  ASSERT_TRUE(
      wait_until("return document.querySelector('.segment-row[data-row-index=\"" + index + "\"]') ? 'y' : ''", "y"));
  ASSERT_EQ(run_script("document.querySelector('.segment-row[data-row-index=\"" + index +
                       "\"]').scrollIntoView({block: 'center'}); return 'ok'"),
            "ok");
  save_screenshot("markdown-readme-list.png");
}

// A run killed with the program: after the restart its segments read as interrupted (never
// as translating), the job is not "translating" in the list, and one click finishes it.
TEST_F(TranslateUnderWebDriver, KilledDuringARunRestartsWithInterruptedSegmentsAndContinuesToTheEnd) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  // The first batch of eight answers, the second never does: the program dies in it.
  peers::RwkvReplyScript hang;
  hang.hang = true;
  (*server)->script({peers::RwkvReplyScript{}, hang});

  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));

  fs::path text = root / "chapters.txt";
  {
    std::ofstream out(text);
    for (int i = 1; i <= 10; ++i) out << "Paragraph " << i << " of the chapter.\n\n";
  }
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row').length)", "10"))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", "8", 60s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(
      wait_long("return String(document.querySelectorAll('.segment-row.status-translating').length)", "2", 20s));
  // The job list follows the run while it goes on.
  EXPECT_TRUE(
      wait_long("const m = document.querySelector('.job.active .job-meta').innerText;"
                " return m.includes('翻译中') && m.includes('8/10') ? 'y' : ''",
                "y", 10s))
      << run_script("return document.querySelector('.job.active .job-meta').innerText");
  save_screenshot("run-before-kill.png");

  ASSERT_NO_FATAL_FAILURE(restart_program());
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row').length)", "10", 30s))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-interrupted').length)", "2", 20s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-translating"), "0");
  EXPECT_EQ(count(".segment-row.status-done"), "8");
  EXPECT_EQ(
      run_script(
          "return document.querySelector('.job.active .job-meta').innerText.includes('翻译中') ? 'translating' : ''"),
      "")
      << run_script("return document.querySelector('.job.active .job-meta').innerText");
  save_screenshot("run-interrupted-after-restart.png");

  ASSERT_TRUE(click_button("继续翻译"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", "10", 60s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-interrupted"), "0");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  save_screenshot("run-continued-to-the-end.png");
}

// A forced re-translation whose service went away stops at its first failed batch: the bar
// says what was re-translated and what kept its text, in lines of its own, the network
// library's English said in Chinese; the history puts the lost translations back; the
// connection test says the same cause in Chinese.
TEST_F(TranslateUnderWebDriver, AFailedForcedRetranslationSaysWhatItRedidAndKeepsEveryEarlierTranslation) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(
      driver.session("POST", "/window/rect", object({{"width", json::Value(1280)}, {"height", json::Value(780)}})));
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));

  fs::path text = root / "chapters.txt";
  {
    std::ofstream out(text);
    for (int i = 1; i <= 10; ++i) out << "Paragraph " << i << " of the chapter.\n\n";
  }
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_until("return String(document.querySelectorAll('.segment-row').length)", "10"))
      << run_script("return document.body.innerText");
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", "10", 60s))
      << run_script("return document.body.innerText");

  const std::string first_before =
      run_script("return document.querySelector('.segment-row .segment-translation').textContent");
  // The service goes away: the first batch of eight fails to connect, the last two are never sent.
  server->reset();
  ASSERT_TRUE(click_button("强制重译"));
  ASSERT_TRUE(wait_long("return document.querySelector('.run-error') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(run_script("return document.querySelector('.run-counts').textContent"),
            "重新翻译了 0 / 10 段；8 段重新翻译失败，保留原译文；2 段没有重新翻译，保留原译文");
  const std::string error = run_script("return document.querySelector('.run-error').innerText");
  EXPECT_NE(error.find("这个地址上没有服务应答"), std::string::npos) << error;
  EXPECT_EQ(run_script("return document.querySelector('.run-error details:not([open]) summary')?.textContent ?? ''"),
            "详细信息")
      << error;
  // Lines, not a column of single characters.
  const std::string bar = rect(".run-status");
  EXPECT_LT(std::stoi(bar.substr(bar.rfind(',') + 1)), 160) << bar;
  const std::string message = rect(".run-error .inline-error-text");
  EXPECT_GT(std::stoi(message.substr(message.find(',', message.find(',') + 1) + 1)), 400) << message;
  // No row repeats the English cause on its own.
  EXPECT_EQ(run_script("return [...document.querySelectorAll('.segment-error')].map(e => e.textContent)"
                       ".filter(t => /^[A-Za-z]/.test(t) || /^RWKV 请求失败/.test(t)).join(' | ')"),
            "");
  // The failed batch took no translation away: every row still holds the text it had.
  ASSERT_TRUE(wait_long("return String(document.querySelectorAll('.segment-row.status-done').length)", "10", 30s))
      << run_script("return document.body.innerText");
  EXPECT_EQ(count(".segment-row.status-failed"), "0");
  EXPECT_EQ(count(".run-note"), "0");
  EXPECT_EQ(run_script("return document.querySelector('.segment-row .segment-translation').textContent"), first_before);
  save_screenshot("retranslation-failed.png");

  ASSERT_TRUE(click(".statusbar .link-button"));
  // The stand-in's port, closed a while ago, may be taken by another test's server by now: the
  // probe goes to a port no test server gets (they bind ephemeral ones).
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", "http://127.0.0.1:9"));
  // The button waits for the settings page to show the service's address; a click before that
  // lands on a disabled button.
  ASSERT_TRUE(
      wait_long("return [...document.querySelectorAll('.settings button')].some(b => b.textContent === "
                "'测试连接' && !b.disabled) ? 'y' : ''",
                "y", 30s));
  ASSERT_TRUE(click_button("测试连接"));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.settings [role=status].inline-error, .settings .inline-error') ? 'y' : ''", "y",
      30s))
      << run_script("return document.body.innerText");
  const std::string probe = run_script("return document.querySelector('.settings .inline-error').innerText");
  EXPECT_NE(probe.find("这个地址上没有服务应答"), std::string::npos) << probe;
  ASSERT_EQ(
      run_script("document.querySelector('.settings .inline-error').scrollIntoView({block: 'center'}); return 'ok'"),
      "ok");
  save_screenshot("settings-probe-failed.png");
}

// A text run that ends while its document is not shown: the list follows it to its end and
// then says what the document says, and never reads as interrupted on the way.
TEST_F(TranslateUnderWebDriver, ARunThatEndsAwayFromItsDocumentIsCountedAsTheDocumentCountsIt) {
  auto server = peers::RwkvBatchServer::start(std::string(peers::RwkvBatchServer::kDefaultEndpoint));
  ASSERT_TRUE(server) << server.error();
  // Each batch of eight waits a little: 25 batches, long enough to be left and watched.
  peers::RwkvReplyScript slow;
  slow.delay_before_head = 300ms;
  (*server)->set_default(slow);

  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='翻译引擎'] label:nth-child(2)"));
  ASSERT_TRUE(type_into("input[aria-label='服务地址']", (*server)->base_url()));
  ASSERT_TRUE(click_button("← 返回文档"));

  fs::path text = root / "report.txt";
  {
    std::ofstream out(text);
    for (int i = 1; i <= 200; ++i) out << "Paragraph " << i << " of the yearly report.\n\n";
  }
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(
      wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === 'report.txt'"
                " && document.querySelector('.segment-row') ? 'y' : ''",
                "y", 30s));
  ASSERT_TRUE(click_button("翻译全部"));
  ASSERT_TRUE(wait_long("return document.querySelector('.segment-row.status-done') ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");

  // Away, on the welcome document, until the list says the run ended.
  ASSERT_EQ(run_script("[...document.querySelectorAll('.job-open')].find(b => b.textContent.includes('欢迎')).click();"
                       " return 'ok'"),
            "ok");
  const std::string row =
      "[...document.querySelectorAll('.job')].find(j => j.textContent.includes('report.txt'))"
      ".querySelector('.job-meta').innerText.replace(/\\s+/g, ' ')";
  std::string samples;
  bool ended = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; !ended && std::chrono::steady_clock::now() < end;) {
    const std::string sample = run_script("return " + row);
    if (!samples.ends_with(sample + "\n")) samples += sample + "\n";
    ended = sample.find("翻译中") == std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended) << samples;
  // The list's next reads after the end say the same.
  for (int i = 0; i < 30; ++i) {
    const std::string sample = run_script("return " + row);
    if (!samples.ends_with(sample + "\n")) samples += sample + "\n";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(samples.find("已中断"), std::string::npos) << samples;
  EXPECT_EQ(samples.find("未翻译"), std::string::npos) << samples;
  EXPECT_NE(run_script("return " + row).find("已完成 200/200"), std::string::npos) << samples;

  // Back: the document counts what the list says.
  ASSERT_EQ(run_script("[...document.querySelectorAll('.job-open')].find(b => b.textContent.includes('report.txt'))"
                       ".click(); return 'ok'"),
            "ok");
  ASSERT_TRUE(
      wait_long("return document.querySelector('[data-testid=document-name]')?.textContent === 'report.txt'"
                " && document.querySelector('.segment-row') ? 'y' : ''",
                "y", 30s));
  ASSERT_TRUE(wait_long(
      "return document.querySelector('.document-summary').innerText.includes('已完成 200 ·') ? 'y' : ''", "y", 30s))
      << run_script("return document.querySelector('.document-summary').innerText");
  EXPECT_NE(run_script("return " + row).find("已完成 200/200"), std::string::npos);
  save_screenshot("text-run-ended-away.png");
}

}  // namespace
}  // namespace velmora::e2e
