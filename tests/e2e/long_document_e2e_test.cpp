// A long document in the real window: a 20,000-paragraph text file and a 632-segment Markdown
// file opened, switched between, one translation edited and saved, with the figures printed:
// the time from a click to the first rows and the longest gap between two frames meanwhile,
// the time a key takes to reach the screen in the editor, a save, and the web process's memory.
// Their goals: first rows within 1 s with no frame gap over 200 ms, a switch within 200 ms, a
// key within 50 ms, a save within 300 ms, the web process within 600 MB. The failing bounds are
// generous and grow with the same run's yardsticks (the machine is shared): they catch the page
// rendering every row again, which took 15 to 90 s a step. Also the toolbars at 1024 x 700: no control collapses or
// overlaps another.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "page_driver.h"

namespace velmora::e2e {
namespace {

struct Step {
  double ms = -1;   // from the action to the condition
  double gap = -1;  // the longest time between two frames, up to a second after the condition
  int rows = -1;    // segment rows in the page then
};

class LongDocumentUnderWebDriver : public PageUnderWebDriver {
 protected:
  // Runs `action` in the page and waits, frame by frame, until `condition` holds.
  Step measure(const std::string& action, const std::string& condition) {
    (void)driver.session("POST", "/timeouts", object({{"script", json::Value(std::int64_t{300000})}}));
    auto r = driver.session(
        "POST", "/execute/async",
        object({{"script",
                 "const done = arguments[arguments.length - 1];"
                 " const until = () => { try { return !!(" +
                     condition +
                     "); } catch (e) { return false; } };"
                     " let last = performance.now(), gap = 0, met = -1; const t0 = last;"
                     " const tick = (now) => { gap = Math.max(gap, now - last); last = now;"
                     "   if (met < 0 && until()) met = performance.now() - t0;"
                     "   if (met >= 0 && now - t0 > met + 1000 || now - t0 > 280000) {"
                     "     done([met, gap, document.querySelectorAll('.segment-row').length].join(' ')); return; }"
                     "   requestAnimationFrame(tick); };"
                     " requestAnimationFrame(tick); (() => { " +
                     action + " })();"},
                {"args", json::Value(json::Array{})}}),
        300000);
    Step step;
    if (!r || !r->is_string()) {
      ADD_FAILURE() << (r ? "no answer" : r.error());
      return step;
    }
    EXPECT_EQ(std::sscanf(r->as_string().c_str(), "%lf %lf %d", &step.ms, &step.gap, &step.rows), 3) << r->as_string();
    return step;
  }

  // The text an async function body returns in the page.
  std::string run_async(const std::string& body) {
    auto r = driver.session("POST", "/execute/async",
                            object({{"script", "const done = arguments[arguments.length - 1]; (async () => { " + body +
                                                   " })().then(v => done(String(v)), e => done('error: ' + e));"},
                                    {"args", json::Value(json::Array{})}}),
                            300000);
    EXPECT_TRUE(r) << r.error();
    return r && r->is_string() ? r->as_string() : std::string();
  }

  static std::string shown(const std::string& name) {
    return "document.querySelector('[data-testid=document-name]')?.textContent === '" + name +
           "' && document.querySelector('.segment-row')";
  }
  static std::string open_job(const std::string& name) {
    return "[...document.querySelectorAll('.job-open')].find(b => b.textContent.includes('" + name + "')).click();";
  }

  void import_file(const fs::path& file, const std::string& name, std::chrono::seconds limit) {
    std::ofstream(dialog_answers, std::ios::app) << file.string() << "\n";
    ASSERT_TRUE(click_button("打开文件"));
    ASSERT_TRUE(wait_long("return " + shown(name) + " ? 'y' : ''", "y", limit))
        << run_script("return document.body.innerText").substr(0, 2000);
  }

  // The web process's resident memory, in kB.
  std::uint64_t web_process_kb() {
    const ProcessMemory m = program_memory(app.pid());
    std::istringstream lines(m.detail);
    std::string name;
    std::uint64_t most = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      pid_t pid = 0;
      std::uint64_t kb = 0;
      if (fields >> name >> pid >> kb && name.rfind("WebKitWebProces", 0) == 0) most = std::max(most, kb);
    }
    return most;
  }

  void resize_window(int width, int height) {
    auto r = driver.session(
        "POST", "/window/rect",
        object({{"width", json::Value(std::int64_t{width})}, {"height", json::Value(std::int64_t{height})}}));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(wait_until("return String(window.innerWidth)", std::to_string(width)))
        << "the page is " << run_script("return String(window.innerWidth)") << " wide";
  }

  // The toolbar's controls that overlap another, that are squeezed below a readable width, or
  // whose text is cut; empty when none.
  std::string toolbar_faults() {
    return run_script(
        "const bar = document.querySelector('[role=toolbar]'); if (!bar) return 'no toolbar';"
        " const parts = [...bar.querySelectorAll('select, input, button, .toolbar-title, .page-count, .pdf-range > "
        "span')].filter(e => e.getClientRects().length);"
        " const name = e => (e.getAttribute('aria-label') || e.textContent || e.tagName).trim().slice(0, 20);"
        " const out = [];"
        " for (const e of parts) { const r = e.getBoundingClientRect();"
        "   if (r.right > window.innerWidth + 0.5) out.push(name(e) + ' leaves the window');"
        "   if (e.tagName === 'SELECT' && r.width < 88) out.push(name(e) + ' is ' + Math.round(r.width) + ' px');"
        "   if (e.tagName !== 'SELECT' && e.tagName !== 'INPUT' && e.scrollWidth > e.clientWidth + 1"
        "       && !e.classList.contains('toolbar-title')) out.push(name(e) + ' is cut');"
        "   if (e.classList.contains('toolbar-title') && r.width < 120 && e.scrollWidth > e.clientWidth)"
        "     out.push('the title is ' + Math.round(r.width) + ' px'); }"
        " for (let i = 0; i < parts.length; ++i) for (let j = i + 1; j < parts.length; ++j) {"
        "   if (parts[i].contains(parts[j]) || parts[j].contains(parts[i])) continue;"
        "   const a = parts[i].getBoundingClientRect(), b = parts[j].getBoundingClientRect();"
        "   if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)"
        "     out.push(name(parts[i]) + ' overlaps ' + name(parts[j])); }"
        " return out.join('; ');");
  }
};

TEST_F(LongDocumentUnderWebDriver, TwentyThousandParagraphsOpenSwitchEditAndSaveWithoutFreezingThePage) {
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  const fs::path text = root / "long.txt";
  {
    std::ofstream out(text);
    for (int p = 0; p < 20000; ++p)
      out << "Paragraph " << p << " explains how a long document is split, translated and kept on this machine.\n\n";
  }
  const fs::path markdown = root / "guide.md";
  {
    std::ofstream out(markdown);
    for (int s = 0; s < 79; ++s) {
      out << "## Section " << s << "\n\n";
      for (int p = 0; p < 7; ++p)
        out << "Section " << s << " paragraph " << p << " says **how** the `tool` keeps its files.\n\n";
    }
  }
  ASSERT_NO_FATAL_FAILURE(import_file(markdown, "guide.md", 60s));
  const std::string md_rows = run_script("return String(document.querySelector('.segment-row').ariaSetSize)");
  std::printf("[long] guide.md: %s segments\n", md_rows.c_str());

  // Imported and opened: the core splits the file first.
  const auto import_start = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(import_file(text, "long.txt", 240s));
  const auto import_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - import_start).count();
  std::printf("[long] long.txt imported and shown in %lld ms\n", static_cast<long long>(import_ms));
  // Its translation file is made on first use: open once more, once it is there.
  ASSERT_TRUE(wait_long("return document.querySelector('.segment-row .link-button') ? 'y' : ''", "y", 60s));

  // The same run's yardsticks: a second of the page doing nothing (its frame gaps are the
  // loaded machine's own) and the switches to the short document below.
  const Step idle = measure("", "true");
  const Step to_md = measure(open_job("guide.md"), shown("guide.md"));
  const Step to_long = measure(open_job("long.txt"), shown("long.txt"));
  const Step to_md_again = measure(open_job("guide.md"), shown("guide.md"));
  const Step open_long =
      measure(open_job("long.txt"), shown("long.txt") + " && document.querySelector('.segment-row .link-button')");
  std::printf(
      "[long] switch to guide.md %.0f ms (frame gap %.0f ms), to long.txt %.0f ms (gap %.0f ms, %d rows in the "
      "page), to guide.md %.0f ms (gap %.0f ms), long.txt editable %.0f ms (gap %.0f ms)\n",
      to_md.ms, to_md.gap, to_long.ms, to_long.gap, to_long.rows, to_md_again.ms, to_md_again.gap, open_long.ms,
      open_long.gap);
  save_screenshot("long-document.png");
  // What of a switch is the core's: its answers for the long file alone, taken in the page.
  const std::string core = run_async(
      "const b = window.__VELMORA_BRIDGE__; const jobs = await b.invoke('list_velmora_jobs', {});"
      " const id = jobs.find(j => j.filename === 'long.txt').id; let t = performance.now();"
      " const bundle = await b.invoke('load_velmora_job', {jobId: id}); const job = performance.now() - t;"
      " t = performance.now(); await b.invoke('ensure_velmora_translation_file', {jobId: id,"
      " sourceFileId: bundle.document.files[0].id, targetLang: 'zh-CN'});"
      " const translation = Math.round(performance.now() - t); const text = JSON.stringify(bundle);"
      " t = performance.now(); JSON.parse(text); const parse = Math.round(performance.now() - t);"
      " return Math.round(job) + ' ms for the job, ' + translation + ' ms for its translation; reading the job\\'s '"
      " + Math.round(text.length / 1e6) + ' MB of JSON takes ' + parse + ' ms of the page\\'s thread';");
  std::printf("[long] the core's answers for long.txt: %s\n", core.c_str());

  // Far down the list, then the editor of a row there.
  const Step scrolled = measure("document.querySelector('.segment-list').scrollTop = 600000;",
                                "[...document.querySelectorAll('.segment-row')].some(r => +r.dataset.rowIndex > 1000)");
  const Step editor = measure("document.querySelectorAll('.segment-row .segment-meta .link-button')[3].click();",
                              "document.querySelector('.translation-editor textarea')");
  std::printf("[long] scrolled far down %.0f ms (gap %.0f ms), editor open %.0f ms (gap %.0f ms)\n", scrolled.ms,
              scrolled.gap, editor.ms, editor.gap);

  (void)run_script(
      "window.__keys = []; document.addEventListener('keydown', e => { const t = performance.now();"
      " requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - t), 0)); }, true);"
      " return 'ok'");
  const std::string area = element(".translation-editor textarea");
  ASSERT_FALSE(area.empty());
  const auto typing_start = std::chrono::steady_clock::now();
  auto typed = driver.session("POST", "/element/" + area + "/value", object({{"text", "译文校对"}}), 300000);
  ASSERT_TRUE(typed) << typed.error();
  const auto typing_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typing_start).count();
  ASSERT_TRUE(wait_until("return String(window.__keys.length)", "4"));
  const double worst_key = std::stod(run_script("return String(Math.max(...window.__keys))"));
  std::printf("[long] four keys typed in %lld ms through WebDriver; the slowest reached the screen in %.0f ms\n",
              static_cast<long long>(typing_ms), worst_key);

  const Step saved =
      measure("[...document.querySelectorAll('button')].find(b => b.textContent === '保存译文').click();",
              "!document.querySelector('.translation-editor') && document.querySelector('.segment-row.status-edited')");
  std::printf("[long] save %.0f ms (gap %.0f ms)\n", saved.ms, saved.gap);
  // What of a save is the core's: the edit changed once more and saved, with the page's reading
  // of the answer.
  const std::string save_core = run_async(
      "const b = window.__VELMORA_BRIDGE__; const jobs = await b.invoke('list_velmora_jobs', {});"
      " const id = jobs.find(j => j.filename === 'long.txt').id;"
      " const bundle = await b.invoke('load_velmora_job', {jobId: id});"
      " const tf = await b.invoke('ensure_velmora_translation_file', {jobId: id,"
      " sourceFileId: bundle.document.files[0].id, targetLang: 'zh-CN'});"
      " const edited = tf.segments.find(s => s.status === 'edited');"
      " const seg = {...edited, translatedText: edited.translatedText + '。'}; const t = performance.now();"
      " await b.invoke('save_velmora_translation_segments', {jobId: id, translationFileId: tf.translationFile.id,"
      " segments: [seg], changedSegmentIds: [seg.sourceSegmentId]});"
      " return Math.round(performance.now() - t) + ' ms';");
  std::printf("[long] the core's answer to the save: %s\n", save_core.c_str());
  EXPECT_NE(run_script("return document.querySelector('.segment-row.status-edited').textContent"), "");

  std::this_thread::sleep_for(6s);  // the web process's pressure handler looks every 5 s
  const std::uint64_t web_kb = web_process_kb();
  std::printf("[long] web process %.0f MB with the long document open\n%s", web_kb / 1024.0,
              program_memory(app.pid()).detail.c_str());

  // Deleted from the list while open.
  ASSERT_TRUE(click("button[aria-label='删除 long.txt']"));
  const Step deleted =
      measure("document.querySelector('[role=dialog] .button-danger').click();",
              "![...document.querySelectorAll('.job-open')].some(b => b.textContent.includes('long.txt'))");
  std::printf("[long] delete %.0f ms (gap %.0f ms)\n", deleted.ms, deleted.gap);

  // The bounds grow with what the short document and the idle page took in this run: a loaded
  // machine slows them all alike, while rendering every row of the long one is still ten times
  // beyond them.
  const double base_ms = std::max(to_md.ms, to_md_again.ms);
  const double base_gap = std::max({idle.gap, to_md.gap, to_md_again.gap});
  const double ms_bound = std::max(5000.0, 10 * base_ms);
  const double gap_bound = std::max(3000.0, 10 * base_gap);
  std::printf("[long] idle frame gap %.0f ms; bounds %.0f ms a step, %.0f ms a gap\n", idle.gap, ms_bound, gap_bound);
  for (const Step& s : {to_md, to_long, to_md_again, open_long, editor, saved, deleted}) {
    EXPECT_GE(s.ms, 0) << "a step never showed what it waited for";
    EXPECT_LE(s.ms, ms_bound);
    EXPECT_LE(s.gap, gap_bound) << "the page froze for " << s.gap << " ms";
  }
  EXPECT_LE(to_long.rows, 200) << "the list put every row in the page";
  EXPECT_LE(worst_key, std::max(1000.0, 10 * idle.gap));
  EXPECT_LE(web_kb, 900u * 1024u);
}

TEST_F(LongDocumentUnderWebDriver, ToolbarsHoldTheirControlsAt1024By700) {
  const fs::path source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  ASSERT_TRUE(fs::exists(source)) << "install libtasn1-doc (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(skip_onboarding());
  ASSERT_NO_FATAL_FAILURE(resize_window(1024, 700));

  const fs::path manual = root / "libtasn1.pdf";
  fs::copy_file(source, manual);
  std::ofstream(dialog_answers, std::ios::app) << manual.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long("return document.querySelector(\"[data-testid='pdf-page-count']\") ? 'y' : ''", "y", 60s))
      << run_script("return document.body.innerText");
  save_screenshot("toolbar-pdf-1024.png");
  EXPECT_EQ(toolbar_faults(), "");

  const fs::path text = root / "notes.txt";
  std::ofstream(text) << "A short note.\n\nAnother paragraph.\n";
  std::ofstream(dialog_answers, std::ios::app) << text.string() << "\n";
  ASSERT_TRUE(click_button("打开文件"));
  ASSERT_TRUE(wait_long("return " + shown("notes.txt") + " ? 'y' : ''", "y", 60s));
  save_screenshot("toolbar-text-1024.png");
  EXPECT_EQ(toolbar_faults(), "");

  // The other screens at this size, light and dark, for a person to look at.
  ASSERT_TRUE(click(".statusbar .link-button"));
  ASSERT_TRUE(wait_until("return document.querySelector('.settings-section') ? 'y' : ''", "y"));
  save_screenshot("settings-1024.png");
  ASSERT_TRUE(click("[role='radiogroup'][aria-label='外观'] label:nth-child(2)"));
  save_screenshot("settings-1024-dark.png");
  ASSERT_TRUE(click_button("← 返回文档"));
  ASSERT_TRUE(wait_long("return " + shown("notes.txt") + " ? 'y' : ''", "y", 30s));
  save_screenshot("toolbar-text-1024-dark.png");
  EXPECT_EQ(toolbar_faults(), "");
  ASSERT_TRUE(run_script(open_job("libtasn1.pdf") + " return 'ok'") == "ok");
  ASSERT_TRUE(wait_long("return document.querySelector(\"[data-testid='pdf-page-count']\") ? 'y' : ''", "y", 60s));
  save_screenshot("toolbar-pdf-1024-dark.png");
  EXPECT_EQ(toolbar_faults(), "");
}

}  // namespace
}  // namespace velmora::e2e
