// import_bench: parse and segment 5 MiB of plain text and of Markdown, both under the import's
// limits (MB/s, against a plain line scan of the same bytes); import the same files end to end
// through the import command as the program dispatches it (command to answer, against the
// parse alone); parse the nested containers CommonMark allows without bound (a 781 KB line of
// "- " markers, lists nested 2,000 levels deep by indentation; goal: each well under a second,
// against the line scan); count the pages of a 500-page PDF (against `qpdf --show-npages` on
// the same file), and render one page at 1240 px into a bitmap (against `mutool draw`, or
// `pdftoppm` when mutool is missing, at the same width). Every baseline runs in the same run.
// Real Markdown (1 MiB of Node's API pages, Node's largest changelogs, as Debian ships them)
// goes through the import command against `cmark` on the same file (goal: <= 2x its time).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "../../tests/pdf_pages/pdf_test_support.h"
#include "app/commands.h"
#include "app/headless_shell.h"
#include "commands/dispatcher.h"
#include "platform/app_dirs.h"
#include "pdf_pages/pdfium_binding.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/import/import_common.h"
#include "velmora_jobs/records/job_bundle.h"
#include "../bench_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using bench::best_seconds;
using bench::Clock;

constexpr std::size_t kTarget = 5 * 1024 * 1024;

std::string plain_text() {
  std::string out;
  const char* sentences[] = {"The quick brown fox jumps over the lazy dog. ", "Velmora keeps every document local; ",
                             "segments are cut at sentence ends! ", "这是一个中文句子。", "Is this the last one? "};
  for (std::size_t n = 0; out.size() < kTarget - 4096; ++n) {
    for (int s = 0; s < 12; ++s) out += sentences[(n + s) % 5];
    out += n % 7 == 0 ? "\n" : "\n\n";
  }
  return out;
}

// A manual's shape: sections of paragraphs, lists, quotes, links and code, about 300 bytes a
// segment as prose runs, so 5 MiB stays under the import's 50,000 segments.
std::string markdown_text() {
  std::string out;
  const std::string sentence = "A paragraph line with *emphasis*, a [link](https://example.org/a) and `code`. ";
  for (std::size_t n = 0; out.size() < kTarget - 4096; ++n) {
    out += "## Section " + std::to_string(n) + "\n\n";
    for (int s = 0; s < 6; ++s) out += sentence + (s % 2 ? "\n" : "");
    out += "It continues on a last line; and ends.\n\n";
    out += "- a first item that runs to a few words\n- a second item, wrapped\n  under its bullet\n";
    out += "3. a numbered item with more words in it\n\n> a quoted line that says something\n> and goes on.\n\n";
    out += "https://example.org/page/" + std::to_string(n) + "\n\n";
    if (n % 5 == 0) out += "```\nint x = 1;\n# not a heading\n```\n\n";
  }
  return out;
}

// The containers that nest without bound: one line of "- " markers, and items each indented
// under the one before.
std::string nested_marker_line(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 2);
  while (out.size() + 2 < bytes) out += "- ";
  return out + "x\n";
}

std::string indented_lists(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += std::string(2 * i, ' ') + "- item " + std::to_string(i) + "\n";
  return out;
}

// A line scan of the same bytes: the floor any line-based parser pays.
std::size_t scan_lines(const std::string& text) {
  std::size_t lines = 0, blank = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) nl = end;
    ++lines;
    if (nl == p) ++blank;
    p = nl + 1;
  }
  return lines + blank;
}

double run_command_seconds(const std::string& command, int runs) {
  return best_seconds(runs, [&] {
    int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  });
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Parse and segment; false (with the refusal) when the text is refused.
bool bench_text(const char* name, velmora::jobs::SourceFormat format, const std::string& text, int runs = 5) {
  std::size_t blocks = 0, segments = 0, sink = 0;
  std::string refused;
  double ours = best_seconds(runs, [&] {
    auto parsed = velmora::jobs::parse_source(format, "document-job-bench", text);
    if (!parsed) {
      refused = parsed.error();
      return;
    }
    blocks = parsed->blocks.size();
    segments = parsed->segments.size();
  });
  if (!refused.empty()) {
    std::fprintf(stderr, "%s: the parse was refused: %s\n", name, refused.c_str());
    return false;
  }
  double scan = best_seconds(runs, [&] { sink += scan_lines(text); });
  const double mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  std::printf(
      "%-22s %.2f MiB: parse+segment %.1f ms = %.1f MB/s (%zu blocks, %zu segments); line scan %.2f ms; "
      "ratio parse/scan %.1fx\n",
      name, mb, ours * 1e3, mb / ours, blocks, segments, scan * 1e3, ours / scan);
  if (sink == 1) std::puts("");
  return true;
}

bool import_once(const commands::Dispatcher& dispatcher, const fs::path& file, std::string& error,
                 std::size_t* answer_bytes, std::string* answer_text = nullptr);

// The file imported through the import command as the program dispatches it: from the command
// to its answer (the job written, the answer's JSON made), against the parse alone.
bool bench_import_command(const commands::Dispatcher& dispatcher, const fs::path& file,
                          velmora::jobs::SourceFormat format, const std::string& text) {
  double parse = best_seconds(3, [&] { (void)velmora::jobs::parse_source(format, "document-job-bench", text); });
  std::size_t answer_bytes = 0;
  std::string error;
  double command = best_seconds(3, [&] { (void)import_once(dispatcher, file, error, &answer_bytes); });
  if (!error.empty()) {
    std::fprintf(stderr, "import of %s failed: %s\n", file.c_str(), error.c_str());
    return false;
  }
  // The answer's JSON alone: the job bundle the command answers, written as the dispatcher does.
  velmora::jobs::NewJobNames names{"job-bench", "0", file.filename().string(), "document-job-bench"};
  const velmora::jobs::VelmoraJobBundle bundle = velmora::jobs::one_file_bundle(
      names, file, format, std::move(*velmora::jobs::parse_source(format, names.document_id, text)));
  std::size_t written = 0;
  double answer = best_seconds(3, [&] {
    std::string out;
    velmora::jobs::serialize_job_bundle(out, bundle);
    written = out.size();
  });
  std::printf(
      "import command %-13s %.2f MiB: command to answer %.1f ms (answer %.1f MB); parse alone %.1f ms; "
      "the answer's JSON alone %.1f ms (%.0f%%); ratio command/parse %.1fx\n",
      file.filename().c_str(), static_cast<double>(text.size()) / (1024.0 * 1024.0), command * 1e3,
      static_cast<double>(answer_bytes) / 1e6, parse * 1e3, answer * 1e3, 100.0 * answer / command, command / parse);
  if (written == 0) std::puts("");
  return true;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return cpu_seconds(u);
}

struct Timing {
  double wall = 1e30, cpu = 1e30;  // each the best of the runs
};

// `cmark FILE`, its output thrown away: the wall time and the child's own CPU time.
Timing cmark_timing(const fs::path& file, int runs) {
  Timing best;
  for (int i = 0; i < runs; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string path = file.string();
    char name[] = "cmark";
    char* argv[] = {name, path.data(), nullptr};
    pid_t pid = 0;
    auto start = Clock::now();
    const int rc = ::posix_spawnp(&pid, "cmark", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return Timing{};
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
    best.cpu = std::min(best.cpu, cpu_seconds(u));
  }
  return best;
}

// One import through the command as the program dispatches it; false with the message on failure.
bool import_once(const commands::Dispatcher& dispatcher, const fs::path& file, std::string& error,
                 std::size_t* answer_bytes, std::string* answer_text) {
  std::promise<commands::CommandResult> answered;
  auto answer = answered.get_future();
  json::Object args;
  args.emplace("path", json::Value(file.string()));
  commands::Invocation invocation{
      "import_velmora_document_from_path",
      json::Value(std::move(args)),
      commands::AnswerChannel([&](commands::CommandResult r) { answered.set_value(std::move(r)); }),
      {}};
  if (!dispatcher.dispatch_ipc_command(std::move(invocation))) {
    error = "no such command";
    return false;
  }
  commands::CommandResult result = answer.get();
  if (!result) {
    error = result.error().message;
    return false;
  }
  if (answer_bytes != nullptr) *answer_bytes = std::get<0>(result->body).size();
  if (answer_text != nullptr) *answer_text = std::get<0>(result->body);
  return true;
}

// The import command on a real file against cmark on the same file, interleaved run by run.
bool bench_against_cmark(const commands::Dispatcher& dispatcher, const std::string& label, const fs::path& file,
                         const fs::path& jobs_dir) {
  constexpr int kRuns = 5;
  Timing ours;
  std::string error;
  std::size_t answer_bytes = 0;
  Timing theirs;
  for (int i = 0; i < kRuns; ++i) {
    const double cpu = own_cpu_seconds();
    auto start = Clock::now();
    if (!import_once(dispatcher, file, error, &answer_bytes)) {
      std::fprintf(stderr, "import of %s failed: %s\n", file.c_str(), error.c_str());
      return false;
    }
    ours.wall = std::min(ours.wall, std::chrono::duration<double>(Clock::now() - start).count());
    ours.cpu = std::min(ours.cpu, own_cpu_seconds() - cpu);
    const Timing c = cmark_timing(file, 1);
    theirs.wall = std::min(theirs.wall, c.wall);
    theirs.cpu = std::min(theirs.cpu, c.cpu);
  }
  if (theirs.wall >= 1e30) {
    std::printf("%s: cmark missing\n", label.c_str());
    return true;
  }
  // What one import leaves in its job folder (the newest job's).
  std::uintmax_t written = 0, document = 0;
  fs::path newest;
  for (const auto& e : fs::directory_iterator(jobs_dir)) {
    if (e.is_directory() && e.path().filename().string().starts_with("job-") && e.path() > newest) newest = e.path();
  }
  if (!newest.empty()) {
    for (const auto& e : fs::recursive_directory_iterator(newest)) {
      if (e.is_regular_file()) written += e.file_size();
    }
    std::error_code ec;
    document = fs::file_size(newest / "document.json", ec);
  }
  std::printf(
      "%-34s %.0f KiB: import %.1f ms wall, %.1f ms CPU; cmark %.1f ms wall, %.1f ms CPU; ratio %.1fx wall, "
      "%.1fx CPU (goal <= 2x); job files %.1f MB (document.json %.1f MB), answer %.1f MB\n",
      label.c_str(), static_cast<double>(fs::file_size(file)) / 1024.0, ours.wall * 1e3, ours.cpu * 1e3,
      theirs.wall * 1e3, theirs.cpu * 1e3, ours.wall / theirs.wall, ours.cpu / theirs.cpu,
      static_cast<double>(written) / 1e6, static_cast<double>(document) / 1e6, static_cast<double>(answer_bytes) / 1e6);
  return true;
}

// 1 MiB of Node's API pages in name order, as one file; empty when they are not installed.
std::string node_api_text() {
  std::vector<fs::path> pages;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/usr/share/doc/nodejs/api", ec)) {
    if (e.path().extension() == ".md") pages.push_back(e.path());
  }
  std::sort(pages.begin(), pages.end());
  std::string out;
  for (const fs::path& p : pages) {
    if (out.size() >= 1024 * 1024) break;
    std::ifstream in(p, std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

}  // namespace

// With "markdown" as its argument only the real Markdown against cmark runs; with "node N" only
// N imports of the Node API pages, without cmark (a run for a profiler to watch), the last
// one's jobs folder copied to DIR when a third argument names it.
int main(int argc, char** argv) {
  const int node_runs = argc > 2 && std::string_view(argv[1]) == "node" ? std::atoi(argv[2]) : 0;
  const bool markdown_only = node_runs > 0 || (argc > 1 && std::string_view(argv[1]) == "markdown");
  fs::path work = fs::temp_directory_path() / ("velmora-import-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  // Removed however the bench ends: each run's folder holds hundreds of megabytes.
  struct RemovedAtExit {
    fs::path dir;
    ~RemovedAtExit() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed_at_exit{work};
  // The bench's own data folder: the headless shell reads it from XDG_DATA_HOME.
  ::setenv("XDG_DATA_HOME", work.c_str(), 1);
  app::HeadlessShell app;

  const std::string plain = plain_text(), markdown = markdown_text();
  if (!markdown_only && !bench_text("plain", velmora::jobs::SourceFormat::Txt, plain)) return 1;
  if (!markdown_only && !bench_text("markdown", velmora::jobs::SourceFormat::Markdown, markdown)) return 1;
  if (!markdown_only &&
      (!bench_text("nested markers 781 KB", velmora::jobs::SourceFormat::Markdown, nested_marker_line(781'000), 3) ||
       !bench_text("nested lists 2000", velmora::jobs::SourceFormat::Markdown, indented_lists(2000), 3))) {
    return 1;
  }
  {
    commands::CommandRegistry registry;
    app::register_all_commands(registry);
    commands::Dispatcher dispatcher(app, registry);
    if (node_runs > 0) {
      const fs::path api = work / "node-api.md";
      std::ofstream(api, std::ios::binary) << node_api_text();
      std::string error;
      double best = 1e30;
      for (int i = 0; i < node_runs && error.empty(); ++i) {
        const double cpu = own_cpu_seconds();
        std::string answer;
        (void)import_once(dispatcher, api, error, nullptr, argc > 3 && i + 1 == node_runs ? &answer : nullptr);
        best = std::min(best, own_cpu_seconds() - cpu);
        const fs::path jobs = work / "com.velmora.desktop" / "jobs";
        std::error_code ec;
        // The last job's folder kept where asked, to compare the stored files between builds.
        if (argc > 3 && i + 1 == node_runs) {
          fs::copy(jobs, argv[3], fs::copy_options::recursive, ec);
          std::ofstream(fs::path(argv[3]) / "answer.json", std::ios::binary) << answer;
        }
        // Each import starts from an empty library, as the first one did.
        fs::remove_all(jobs, ec);
      }
      if (!error.empty()) std::fprintf(stderr, "import failed: %s\n", error.c_str());
      std::printf("Node API pages, %d imports: best %.1f ms CPU, load %.1f\n", node_runs, best * 1e3, load_average());
      return error.empty() ? 0 : 1;
    }
    const fs::path txt = work / "plain.txt", md = work / "manual.md";
    std::ofstream(txt, std::ios::binary) << plain;
    std::ofstream(md, std::ios::binary) << markdown;
    if (!markdown_only && (!bench_import_command(dispatcher, txt, velmora::jobs::SourceFormat::Txt, plain) ||
                           !bench_import_command(dispatcher, md, velmora::jobs::SourceFormat::Markdown, markdown))) {
      return 1;
    }
    std::printf("real Markdown, the import command against cmark (best of 5, interleaved), load %.1f\n",
                load_average());
    const fs::path jobs_dir = work / "com.velmora.desktop" / "jobs";
    const fs::path api = work / "node-api.md";
    if (const std::string text = node_api_text(); !text.empty()) {
      std::ofstream(api, std::ios::binary) << text;
      if (!bench_against_cmark(dispatcher, "Node API pages (1 MiB)", api, jobs_dir)) return 1;
    }
    for (const char* name : {"CHANGELOG_V12.md", "CHANGELOG_V11.md"}) {
      const fs::path log = fs::path("/usr/share/doc/nodejs/changelogs") / name;
      if (fs::exists(log) && !bench_against_cmark(dispatcher, std::string("Node ") + name, log, jobs_dir)) return 1;
    }
    if (!bench_against_cmark(dispatcher, "the bench's manual.md (5 MiB)", md, jobs_dir)) return 1;
    std::printf("load %.1f\n", load_average());
  }
  if (markdown_only) return 0;

  // The library sits under resources/ beside the program; the bench is one folder deeper.
  if (auto exe_dir = app_dirs::resource_dir(); exe_dir) {
    if (!fs::exists(*exe_dir / std::string(pdf_pages::kPdfiumRelativePath))) {
      app.use_resource_dir(exe_dir->parent_path());
    }
  }
  fs::path pdf500 = work / "pages-500.pdf";
  pdf_pages::testing_support::write_pdf(pdf500, 500);
  std::uint32_t pages = 0;
  if (auto warm = pdf_pages::pdfium_page_count(app, pdf500); !warm) {
    std::fprintf(stderr, "PDFium not ready: %s\n", pdf_pages::pdf_job_error_message(warm.error()).c_str());
    return 1;
  }
  double ours = best_seconds(10, [&] { pages = pdf_pages::pdfium_page_count(app, pdf500).value_or(0); });
  if (have("qpdf")) {
    double qpdf = run_command_seconds("qpdf --show-npages '" + pdf500.string() + "' >/dev/null", 10);
    std::printf(
        "page count %u pages: ours %.2f ms, qpdf --show-npages %.2f ms (process included); ratio ours/qpdf %.3f\n",
        pages, ours * 1e3, qpdf * 1e3, ours / qpdf);
  } else {
    std::printf("page count %u pages: ours %.2f ms (qpdf missing)\n", pages, ours * 1e3);
  }

  // One page at 1240 px, white background, into a BGRA bitmap.
  const int width = 1240;
  double render = 0;
  {
    platform::MutexLock lock(pdf_pages::pdfium_mutex());
    const pdf_pages::PdfiumApi& api = *pdf_pages::bind_pdfium(app).value();  // bound by the counts above
    pdf_pages::FPDF_DOCUMENT doc = api.FPDF_LoadDocument(pdf500.c_str(), nullptr);
    pdf_pages::FPDF_PAGE page = api.FPDF_LoadPage(doc, 0);
    const int height = static_cast<int>(api.FPDF_GetPageHeightF(page) * width / api.FPDF_GetPageWidthF(page) + 0.5);
    render = best_seconds(10, [&] {
      pdf_pages::FPDF_BITMAP bitmap = api.FPDFBitmap_CreateEx(width, height, pdf_pages::FPDFBitmap_BGRA, nullptr, 0);
      api.FPDFBitmap_FillRect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
      api.FPDF_RenderPageBitmap(bitmap, page, 0, 0, width, height, 0,
                                pdf_pages::FPDF_ANNOT | pdf_pages::FPDF_REVERSE_BYTE_ORDER);
      api.FPDFBitmap_Destroy(bitmap);
    });
    api.FPDF_ClosePage(page);
    api.FPDF_CloseDocument(doc);
  }
  std::string baseline_name, command;
  if (have("mutool")) {
    baseline_name = "mutool draw";
    command = "mutool draw -q -w " + std::to_string(width) + " -o '" + (work / "page.pam").string() + "' '" +
              pdf500.string() + "' 1 2>/dev/null";
  } else if (have("pdftoppm")) {
    baseline_name = "pdftoppm";
    command = "pdftoppm -f 1 -l 1 -scale-to-x " + std::to_string(width) + " -scale-to-y -1 '" + pdf500.string() +
              "' '" + (work / "page").string() + "'";
  }
  if (!command.empty()) {
    double baseline = run_command_seconds(command, 10);
    std::printf(
        "render page 1 at %d px: ours %.2f ms (bitmap), %s %.2f ms (process and file included); "
        "ratio ours/%s %.3f\n",
        width, render * 1e3, baseline_name.c_str(), baseline * 1e3, baseline_name.c_str(), render / baseline);
  } else {
    std::printf("render page 1 at %d px: ours %.2f ms (no baseline tool)\n", width, render * 1e3);
  }
  return 0;
}
