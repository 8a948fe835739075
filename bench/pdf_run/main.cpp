// bench_pdf_run: PDF runs with the development engine and the RWKV batch service stand-in, run
// by velmora-invoke. From each run's profile: the engine's time per page, and the application's
// own time beyond the engine's (prepare and render) and the model's (request time), as a share
// of a page's total. While a run goes, /proc is sampled for the peak memory (VmHWM) of
// velmora-invoke (the application) and of the engine worker it starts.
//   bench_pdf_run [pages] [chunk pages]          generated pages (default 60, chunks of 10)
//   bench_pdf_run manual [pdf] [chunk pages]     a real manual (default libtasn1.pdf): all its
//       pages, then its pages repeated to 50 and to 500, with the 500 against 50 page ratio of
//       both peaks (goal <= 1.2x: memory stays flat over a long run), then the manual again
//       with Chinese answers and its translated PDF's size against the source's. The engine's
//       time per page (prepare and render, goal <= 35 ms on a quiet machine) is printed with the
//       worker's start in the run and with the worker started beforehand (as the PDF view does),
//       beside PyMuPDF's own for the same steps without our code (the page's text, a one-page
//       copy, the copy's text, its save) and the machine's load.
//   bench_pdf_run export [pdf...]                each PDF (default libtasn1.pdf) translated whole
//       with the echo and with Chinese answers of about half the source's length, and the
//       exported PDF's size against the source's (goal <= 1.5x echo, <= 2x Chinese), and the
//       application's peak memory over the Chinese run and its export (goal <= 250 MiB for 420
//       pages).
//   bench_pdf_run export-memory [pages] [pdf]    the manual's pages repeated to `pages` (default
//       420) translated with Chinese answers, then exported: the peak memory (VmHWM) of
//       velmora-invoke during the export alone, against `qpdf --empty --pages` merging the same
//       page files (goal: export peak <= 250 MiB). VELMORA_BENCH_BASELINE_INVOKE names another
//       velmora-invoke (an earlier build) whose export of the same job is measured too.
// VELMORA_BENCH_KEEP=1 leaves the last run's data folder in place and prints where it is.
//   bench_pdf_run paper [pdf...]                 each paper (default REVTeX's APS sample, from
//       texlive-publishers-doc) translated whole with Chinese answers and exported: the engine's
//       time per page, and per page the characters set in math fonts in the source and in the
//       export (goal: all of them kept).
//   bench_pdf_run floor [rounds]                 the CPU of whole runs (the kernel's accounting of
//       every process a run starts, the page recompression after it included) on the two
//       manuals (libtasn1.pdf, 36 pages, and shared-mime-info-spec.pdf, 17 pages) and on the
//       first repeated to 500 pages, with Chinese answers, against a translator's floor: a
//       PyMuPDF script that opens the PDF, reads its text with positions, takes the text out,
//       sets Chinese in its place in one shared CJK font, subsets and saves (goal: a run <= 2x
//       the floor, and flat from 36 to 500 pages). The best of `rounds` (default 3) interleaved
//       rounds, with the machine's load. VELMORA_BENCH_INVOKE names another velmora-invoke (an
//       earlier build) to run the runs with.
//   bench_pdf_run status [pages]                the manual's pages repeated to `pages` (default
//       500) translated while get_velmora_pdf_page_status is polled every 100 ms: its answer
//       time during the run, during the recompression after it and on the settled job (goal
//       <= 5 ms).
// VELMORA_BENCH_ENGINE_PACK names another folder holding the engine module (pdf2zh/) to measure
// in place of this tree's tools/engine-pack.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../bench_timing.h"
#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "pdf_pages/pdf_test_support.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

const fs::path kDefaultManual = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
const fs::path kDefaultPaper = "/usr/share/doc/texlive-doc/latex/revtex4-1/sample/aps/apssamp.pdf";

std::string engine_dir() {
  const char* engine = std::getenv("VELMORA_BENCH_ENGINE_PACK");
  return engine && *engine ? engine : VELMORA_SOURCE_DIR "/tools/engine-pack";
}

std::string labelled_pdf(int pages) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
        "/Contents " +
        std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    for (int line = 0; line < 6; ++line) {
      content += fmt::format("BT /F1 12 Tf 72 {} Td (Paragraph {} of page {} describes one step of the setup.) Tj ET\n",
                             700 - line * 60, line + 1, i + 1);
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  return pdf_pages::testing_support::pdf_from_objects(objects);
}

// A field of /proc/<pid>/status in KiB (VmHWM, VmRSS); 0 once the process is gone.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Every process below `root`, from the parent links in /proc.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t pid = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

std::string command_name(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

struct Peaks {
  std::uint64_t app_kib = 0;
  std::uint64_t worker_kib = 0;
  std::string worker_name;
};

// Runs velmora-invoke on `lines` with its folders under `root`, sampling the peaks every 50 ms
// (the process tree is looked up once a second: scanning /proc is the costly part).
// With a `pause`, the first line goes to velmora-invoke at once and the rest that long after,
// as a user's first click comes some time after the window (and its prewarm) opened.
// With a `hold`, the input stays open after the last line until `hold` returns (the tool ends at
// the end of its input).
std::string run_invoke(const fs::path& root, const std::string& lines, Peaks* peaks = nullptr,
                       std::chrono::milliseconds pause = {},
                       fs::path program = fs::path(VELMORA_BINARY_DIR) / "velmora-invoke",
                       const std::function<void()>& hold = {}) {
  fs::path in = root / "in.txt", out = root / "out.txt";
  std::ofstream(in) << lines;
  fs::remove(out);  // (a `hold` reads this run's answers in it)
  int feed[2] = {-1, -1};
  if (hold && pause.count() == 0) pause = std::chrono::milliseconds(1);
  if (pause.count() > 0 && ::pipe(feed) != 0) pause = {};
  if (pause.count() > 0) ::signal(SIGPIPE, SIG_IGN);  // a failed run shows in its answer
  pid_t child = ::fork();
  if (child == 0) {
    for (auto [var, sub] : {std::pair{"HOME", "home"},
                            {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"},
                            {"XDG_CONFIG_HOME", "config"}}) {
      ::setenv(var, (root / sub).c_str(), 1);
    }
    int input = pause.count() > 0 ? feed[0] : ::open(in.c_str(), O_RDONLY);
    if (pause.count() > 0) ::close(feed[1]);
    int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (input < 0 || output < 0 || ::dup2(input, 0) < 0 || ::dup2(output, 1) < 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::thread feeder;
  if (pause.count() > 0) {
    ::close(feed[0]);
    feeder = std::thread([fd = feed[1], lines, pause, &hold] {
      const std::size_t first = std::min(lines.find('\n') + 1, lines.size());
      auto write_all = [fd](std::string_view text) {
        while (!text.empty()) {
          const ssize_t n = ::write(fd, text.data(), text.size());
          if (n <= 0) return;
          text.remove_prefix(static_cast<std::size_t>(n));
        }
      };
      write_all(std::string_view(lines).substr(0, first));
      std::this_thread::sleep_for(pause);
      write_all(std::string_view(lines).substr(first));
      if (hold) hold();
      ::close(fd);
    });
  }
  std::vector<pid_t> below;
  int status = 0;
  for (int tick = 0; ::waitpid(child, &status, WNOHANG) == 0; ++tick) {
    if (peaks) {
      peaks->app_kib = std::max(peaks->app_kib, status_kib(child, "VmHWM"));
      if (tick % 20 == 0) below = descendants(child);
      for (pid_t pid : below) {
        const std::uint64_t hwm = status_kib(pid, "VmHWM");
        if (hwm > peaks->worker_kib) {
          peaks->worker_kib = hwm;
          peaks->worker_name = command_name(pid);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (feeder.joinable()) feeder.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "velmora-invoke failed\n");
  // What the tool's children left running came to this process (a subreaper, see main): waited
  // for, so that the kernel's accounting of children holds the whole run.
  while (::waitpid(-1, nullptr, 0) > 0) {}
  std::ifstream answer(out);
  return std::string((std::istreambuf_iterator<char>(answer)), {});
}

std::uint64_t number(const json::Value* v) { return v && v->is_number() ? v->as_number().u : 0; }

struct RunFigures {
  int pages = 0;
  std::uint64_t translated = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t engine_ms = 0;
  std::uint64_t model_ms = 0;
  std::uint64_t own_ms = 0;
  double wall_ms = 0;
  Peaks peaks;
  double cpu_ms = 0;                // the run's whole process tree (user + system)
  std::uint64_t compressed = 0, skipped = 0, failed = 0, saved_bytes = 0;  // the recompression's pages
  std::uint64_t export_bytes = 0;  // the translated PDF, when the run exported it
  std::uint64_t export_app_kib = 0;  // the application's peak while it exported
  Peaks export_peaks;              // velmora-invoke during the export alone
  std::string job_id;
};

int manual_pages_of(const fs::path& pdf);
double load_average();

// Imports `pdf` into a fresh data folder and translates all of its `pages` pages (and, with
// `export_pdf`, exports the translated PDF). With `prewarmed`, the engine worker is started
// before the run, as the PDF view does when it opens, and the translation asked for 1.5 s later,
// so the worker's start (and its helpers') is not in the run's figures.
// The velmora-invoke the runs take: VELMORA_BENCH_INVOKE's, else this build's.
fs::path invoke_program() {
  const char* other = std::getenv("VELMORA_BENCH_INVOKE");
  return other && *other ? fs::path(other) : fs::path(VELMORA_BINARY_DIR) / "velmora-invoke";
}

// The CPU time of this process's waited-for children so far, user and system, in milliseconds.
double children_cpu_ms() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The events of the job's PDF timeline of `phase`, each its name and its details.
std::vector<std::pair<std::string, json::Value>> timeline(const fs::path& job_dir, std::string_view phase) {
  std::vector<std::pair<std::string, json::Value>> events;
  std::ifstream in(job_dir / "diagnostics" / "pdf-timeline.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto event = json::parse(line);
    if (!event || !event->find("phase") || event->find("phase")->as_string() != phase) continue;
    const json::Value* details = event->find("details");
    events.emplace_back(event->find("event")->as_string(), details ? *details : json::Value());
  }
  return events;
}

// A fresh data folder under `root` with the development engine installed and `pdf` imported: the
// job's id.
std::optional<std::string> import_into_fresh_root(const fs::path& root, const fs::path& pdf, int chunk, bool compress) {
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path python = root / "data/com.velmora.desktop/pdf2zh-sidecar/pack/linux-x64/python/bin/python";
  fs::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << engine_dir() << "' exec /usr/bin/python3 \"$@\"\n";
  ::chmod(python.c_str(), 0755);
  std::ofstream(root / "layout.onnx") << "model";
  ::setenv("VELMORA_PDF2ZH_BIN", python.c_str(), 1);
  ::setenv("VELMORA_DOCLAYOUT_MODEL", (root / "layout.onnx").c_str(), 1);
  ::setenv("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", compress ? "1" : "0", 1);
  ::setenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", std::to_string(chunk).c_str(), 1);

  std::string imported =
      run_invoke(root, R"({"cmd":"import_velmora_document_from_path","args":{"path":")" + pdf.string() + "\"}}\n");
  auto bundle = json::parse(imported.substr(0, imported.find('\n')));
  const json::Value* ok = bundle ? bundle->find("ok") : nullptr;
  if (!ok) {
    std::fprintf(stderr, "import failed: %s\n", imported.c_str());
    return std::nullopt;
  }
  return ok->find("job")->find("id")->as_string();
}

// With `compress`, the pages are recompressed after the run, as in the program, and the tool is
// kept until that pass has ended, so that the run's figures hold it.
std::optional<RunFigures> run_pdf(const fs::path& root, const fs::path& pdf, int pages, int chunk,
                                  const std::string& server_url, bool export_pdf = false, bool prewarmed = false,
                                  bool compress = false) {
  const auto imported = import_into_fresh_root(root, pdf, chunk, compress);
  if (!imported) return std::nullopt;
  const std::string& job = *imported;
  RunFigures figures;
  figures.job_id = job;
  figures.pages = pages;
  const fs::path job_dir = root / "data/com.velmora.desktop/jobs" / job;
  // Until the run has answered and the recompression it started has ended (a pass that has not
  // started two seconds after the answer is taken as none).
  auto until_compressed = [&] {
    const auto answered_limit = bench::Clock::now() + std::chrono::minutes(30);
    while (bench::Clock::now() < answered_limit) {
      std::ifstream out(root / "out.txt");
      const std::string text((std::istreambuf_iterator<char>(out)), {});
      if (text.find("\"ok\"") != std::string::npos || text.find("\"err\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto answered = bench::Clock::now();
    while (bench::Clock::now() - answered < std::chrono::minutes(30)) {
      const auto events = timeline(job_dir, "artifact-compression");
      const bool started = !events.empty();
      if (started && events.back().first == "completed") return;
      if (!started && bench::Clock::now() - answered > std::chrono::seconds(2)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  const auto started = bench::Clock::now();
  const double cpu_before = children_cpu_ms();
  const std::string prewarm = prewarmed ? "{\"cmd\":\"prewarm_pdf2zh_worker\"}\n" : "";
  run_invoke(root,
             prewarm + R"({"cmd":"translate_velmora_pdf_pages","args":{"jobId":")" + job + R"(","pageSelection":"1-)" +
                 std::to_string(pages) + R"(","targetLang":"zh-CN","rwkvBaseUrl":")" + server_url +
                 R"(","providerId":"rwkv-lightning-contents","timeoutMs":600000}})" + "\n",
             &figures.peaks, prewarmed ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(0),
             invoke_program(), compress ? std::function<void()>(until_compressed) : std::function<void()>());
  figures.wall_ms = bench::ms_since(started);
  figures.cpu_ms = children_cpu_ms() - cpu_before;
  for (const auto& [name, details] : timeline(job_dir, "artifact-compression")) {
    if (name == "page.completed") figures.saved_bytes += number(details.find("savedBytes"));
    if (name != "completed") continue;
    figures.compressed += number(details.find("compressed"));
    figures.skipped += number(details.find("skipped"));
    figures.failed += number(details.find("failed"));
  }

  const fs::path diagnostics = job_dir / "diagnostics";
  json::Value profile;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(diagnostics, ec)) {
    if (entry.path().filename().string().starts_with("pdf-translation-profile-")) {
      std::ifstream in(entry.path());
      profile = json::parse(std::string((std::istreambuf_iterator<char>(in)), {})).value_or(json::Value());
    }
  }
  if (!profile.is_object()) {
    std::fprintf(stderr, "no profile written\n");
    return std::nullopt;
  }
  const json::Value* d = profile.find("durationsMs");
  figures.total_ms = number(d->find("total"));
  figures.engine_ms = number(d->find("pdf2zhWarmup")) + number(d->find("pdfRender"));
  figures.model_ms = profile.find("rwkv") ? number(profile.find("rwkv")->find("totalRequestMs")) : 0;
  const std::uint64_t outside = figures.engine_ms + figures.model_ms;
  figures.own_ms = figures.total_ms > outside ? figures.total_ms - outside : 0;
  figures.translated = number(profile.find("pagesTranslated"));
  if (export_pdf) {
    const fs::path target = root / "export" / "translated.pdf";
    std::string answer = run_invoke(root,
                                    R"({"cmd":"export_velmora_translated_pdf","args":{"jobId":")" + job +
                                        R"(","targetLang":"zh-CN","targetPath":")" + target.string() + "\"}}\n",
                                    &figures.export_peaks);
    figures.export_app_kib = figures.export_peaks.app_kib;
    figures.export_bytes = fs::file_size(target, ec);
    if (ec) {
      std::fprintf(stderr, "export failed: %s\n", answer.c_str());
      return std::nullopt;
    }
  }
  return figures;
}

// The translated PDF's size against the source's, with the echo and with Chinese answers.
int run_exports(const std::vector<fs::path>& pdfs, const fs::path& root, peers::RwkvBatchServer& server) {
  fmt::print("{:<40} {:>6} {:>11} {:>11} {:>7} {:>11} {:>7} {:>12}\n", "pdf", "pages", "source B", "echo B", "echo x",
             "chinese B", "zh x", "app peak MiB");
  int status = 0;
  for (const fs::path& pdf : pdfs) {
    const int pages = manual_pages_of(pdf);
    if (pages == 0) {
      std::fprintf(stderr, "cannot read %s\n", pdf.c_str());
      return 1;
    }
    const auto source = static_cast<double>(fs::file_size(pdf));
    std::uint64_t sizes[2] = {0, 0};
    std::uint64_t app_peak_kib = 0;
    for (bool chinese : {false, true}) {
      peers::RwkvReplyScript reply;
      reply.chinese = chinese;
      server.set_default(reply);
      auto figures = run_pdf(root, pdf, pages, 10, server.base_url(), true);
      if (!figures) return 1;
      sizes[chinese ? 1 : 0] = figures->export_bytes;
      if (chinese) app_peak_kib = std::max(figures->peaks.app_kib, figures->export_app_kib);
    }
    fmt::print("{:<40} {:>6} {:>11} {:>11} {:>7.2f} {:>11} {:>7.2f} {:>12.1f}\n", pdf.filename().string(), pages,
               std::uint64_t(source), sizes[0], double(sizes[0]) / source, sizes[1], double(sizes[1]) / source,
               double(app_peak_kib) / 1024.0);
    std::fflush(stdout);
    if (double(sizes[0]) > 1.5 * source || double(sizes[1]) > 2.0 * source) status = 1;
  }
  server.set_default({});
  return status;
}

// Per page of `source` and `translated` (same pages, same order), the characters set in a math
// font, as the engine tells math fonts: read with PyMuPDF by the interpreter the pack runs on.
std::vector<std::pair<int, int>> math_characters(const fs::path& root, const fs::path& source,
                                                 const fs::path& translated) {
  const fs::path script = root / "math_characters.py";
  std::ofstream(script)
      << "import sys\nsys.path.insert(0, sys.argv[1])\nimport fitz\n"
         "from pdf2zh import velmora_math\n"
         "def counts(path):\n"
         "    with fitz.open(path) as doc:\n"
         "        return [sum(1 for b in page.get_text('rawdict')['blocks'] for l in b.get('lines', [])\n"
         "                    for s in l['spans'] if velmora_math.math_font(s['font'])\n"
         "                    for c in s['chars'] if not c['c'].isspace()) for page in doc]\n"
         "for a, b in zip(counts(sys.argv[2]), counts(sys.argv[3])):\n"
         "    print(a, b)\n";
  const std::string command = fmt::format("/usr/bin/python3 '{}' '{}' '{}' '{}'", script.string(), engine_dir(),
                                          source.string(), translated.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::pair<int, int>> out;
  int before = 0, after = 0;
  while (pipe && std::fscanf(pipe.get(), "%d %d", &before, &after) == 2) out.emplace_back(before, after);
  return out;
}

// Papers translated whole with Chinese answers: the engine's time per page and the math kept.
int run_papers(const std::vector<fs::path>& pdfs, const fs::path& root, peers::RwkvBatchServer& server) {
  peers::RwkvReplyScript reply;
  reply.chinese = true;
  server.set_default(reply);
  int status = 0;
  for (const fs::path& pdf : pdfs) {
    const int pages = manual_pages_of(pdf);
    if (pages == 0) {
      std::fprintf(stderr, "cannot read %s (texlive-publishers-doc installs the default)\n", pdf.c_str());
      status = 1;
      break;
    }
    auto figures = run_pdf(root, pdf, pages, 10, server.base_url(), true);
    if (!figures) {
      status = 1;
      break;
    }
    const auto counts = math_characters(root, pdf, root / "export" / "translated.pdf");
    fmt::print(
        "paper {} ({} pages, {} translated): engine {:.0f} ms/page (goal <= 150 ms on a quiet machine), "
        "wall {:.1f} s; load {:.1f} on {} CPUs\n",
        pdf.string(), pages, figures->translated, double(figures->engine_ms) / pages, figures->wall_ms / 1000.0,
        load_average(), std::thread::hardware_concurrency());
    fmt::print("{:>6} {:>12} {:>12} {:>7}\n", "page", "math before", "math after", "kept");
    int before = 0, after = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const auto [b, a] = counts[i];
      before += b;
      after += a;
      fmt::print("{:>6} {:>12} {:>12} {:>6.0f}%\n", i + 1, b, a, b ? 100.0 * a / b : 100.0);
    }
    fmt::print("math kept: {} of {} characters, {:.1f}% (goal 100%)\n", after, before,
               before ? 100.0 * after / before : 100.0);
    std::fflush(stdout);
    if (counts.size() != static_cast<std::size_t>(pages) || after < before) status = 1;
  }
  server.set_default({});
  return status;
}

double mib(std::uint64_t kib) { return double(kib) / 1024.0; }

void print_row(const RunFigures& f) {
  fmt::print("{:>6} {:>10} {:>14.1f} {:>13.1f} {:>11.2f} {:>9.0f} {:>15.1f} {:>12.1f}\n", f.pages, f.translated,
             double(f.engine_ms) / f.pages, double(f.model_ms) / f.pages, double(f.own_ms) / f.pages,
             f.wall_ms / 1000.0, mib(f.peaks.worker_kib), mib(f.peaks.app_kib));
}

void print_header() {
  fmt::print("{:>6} {:>10} {:>14} {:>13} {:>11} {:>9} {:>15} {:>12}\n", "pages", "translated", "engine ms/page",
             "model ms/page", "app ms/page", "wall s", "worker peak MiB", "app peak MiB");
}

// The manual's pages repeated in order until there are `pages` of them.
bool repeated_pages(const fs::path& manual, int manual_pages, int pages, const fs::path& out) {
  std::string command = "qpdf --empty --pages";
  for (int left = pages; left > 0; left -= manual_pages) {
    command += fmt::format(" '{}' 1-{}", manual.string(), std::min(left, manual_pages));
  }
  command += fmt::format(" -- '{}'", out.string());
  return std::system(command.c_str()) == 0;
}

// PyMuPDF alone doing to each page of `pdf` what the engine does around our code: the page's
// text, a one-page copy, the copy's text, its save. Milliseconds a page, the best of three
// passes; 0 when the interpreter cannot run it.
double pymupdf_ms_per_page(const fs::path& pdf, const fs::path& root) {
  static constexpr const char* kScript =
      "import sys, time, fitz\n"
      "src = fitz.open(sys.argv[1]); best = None\n"
      "for _ in range(3):\n"
      "    start = time.perf_counter()\n"
      "    for n in range(src.page_count):\n"
      "        src[n].get_text('rawdict')\n"
      "        doc = fitz.open(); doc.insert_pdf(src, from_page=n, to_page=n)\n"
      "        doc[0].get_text('rawdict'); doc.save(sys.argv[2], garbage=3); doc.close()\n"
      "    took = (time.perf_counter() - start) * 1000 / src.page_count\n"
      "    best = took if best is None else min(best, took)\n"
      "print(best)\n";
  const fs::path script = root.string() + "-baseline.py";
  std::ofstream(script) << kScript;
  const std::string command =
      fmt::format("/usr/bin/python3 '{}' '{}' '{}-baseline.pdf'", script.string(), pdf.string(), root.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  double ms = 0;
  if (!pipe || std::fscanf(pipe.get(), "%lf", &ms) != 1) ms = 0;
  pipe.reset();
  fs::remove(script);
  fs::remove(root.string() + "-baseline.pdf");
  return ms;
}

// The one-minute load average.
double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

int manual_pages_of(const fs::path& pdf) {
  std::string command = "qpdf --show-npages '" + pdf.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  int pages = 0;
  if (!pipe || std::fscanf(pipe.get(), "%d", &pages) != 1) return 0;
  return pages;
}

int run_manual(const fs::path& manual, int chunk, const fs::path& root, const std::string& server_url) {
  const int manual_pages = manual_pages_of(manual);
  if (manual_pages == 0) {
    std::fprintf(stderr, "cannot read %s (libtasn1-doc installs the default)\n", manual.c_str());
    return 1;
  }
  fmt::print("manual {} ({} pages), chunks of {}\n", manual.string(), manual_pages, chunk);
  print_header();
  std::map<int, RunFigures> runs;
  for (int pages : {manual_pages, 50, 500}) {
    fs::path pdf = manual;
    if (pages != manual_pages) {
      pdf = root.string() + fmt::format("-{}-pages.pdf", pages);
      if (!repeated_pages(manual, manual_pages, pages, pdf)) return 1;
    }
    auto figures = run_pdf(root, pdf, pages, chunk, server_url);
    if (pdf != manual) fs::remove(pdf);
    if (!figures) return 1;
    print_row(*figures);
    std::fflush(stdout);
    runs[pages] = *figures;
  }
  const RunFigures& small = runs[50];
  const RunFigures& large = runs[500];
  fmt::print("worker ({}) peak 500 vs 50 pages: {:.2f}x (goal <= 1.2x)\n", large.peaks.worker_name,
             double(large.peaks.worker_kib) / double(std::max<std::uint64_t>(small.peaks.worker_kib, 1)));
  fmt::print("app peak 500 vs 50 pages: {:.2f}x (goal <= 1.2x)\n",
             double(large.peaks.app_kib) / double(std::max<std::uint64_t>(small.peaks.app_kib, 1)));
  // A run of the manual takes a second or two, and a burst of the machine's other work moves one
  // by a third: the middle of seven, with their range.
  std::vector<double> warm;
  for (int run = 0; run < 7; ++run) {
    auto figures = run_pdf(root, manual, manual_pages, chunk, server_url, false, true);
    if (!figures) return 1;
    warm.push_back(double(figures->engine_ms) / manual_pages);
  }
  std::ranges::sort(warm);
  const double engine = double(runs[manual_pages].engine_ms) / manual_pages;
  const double started = warm[warm.size() / 2];
  const double baseline = pymupdf_ms_per_page(manual, root);
  fmt::print(
      "engine per page on the manual: {:.1f} ms with the worker's start, {:.1f} ms with the worker started "
      "beforehand as the PDF view starts it (the middle of {} runs, {:.1f} to {:.1f}; goal <= 35 ms), PyMuPDF's own "
      "steps {:.1f} ms: {:.1f}x; load {:.1f} on {} CPUs\n",
      engine, started, warm.size(), warm.front(), warm.back(), baseline, started / std::max(baseline, 1e-9),
      load_average(), std::thread::hardware_concurrency());
  return 0;
}

// A translator's floor, by PyMuPDF alone: the text with positions, the text taken out, Chinese
// of half its length set in its place in one CJK font shared by every page, the font subset, the
// whole saved. (Redaction annotations would take the text out as a translator does, but Debian's
// PyMuPDF 1.21 hands back bare SWIG objects after a few dozen of them; dropping the content's
// text objects does the same work for this page text.)
constexpr const char* kFloorScript = R"PY(import re, sys, fitz
src_path, out_path, font_path = sys.argv[1:4]
TEXT = re.compile(rb"(?<![A-Za-z])BT(?![A-Za-z]).*?(?<![A-Za-z])ET(?![A-Za-z])", re.S)
doc = fitz.open(src_path)
for page in doc:
    blocks = [b for b in page.get_text("dict")["blocks"] if b["type"] == 0]
    page.clean_contents()
    for xref in page.get_contents():
        doc.update_stream(xref, TEXT.sub(b"", doc.xref_stream(xref)))
    page.insert_font(fontname="cjk", fontfile=font_path)
    for b in blocks:
        spans = [s for l in b["lines"] for s in l["spans"]]
        chars = sum(len(s["text"]) for s in spans)
        size = spans[0]["size"] if spans else 10
        text = ("这是一段译文，" * (chars // 14 + 1))[:max(1, chars // 2)]
        page.insert_textbox(b["bbox"], text, fontname="cjk", fontsize=size)
doc.subset_fonts()
doc.save(out_path, garbage=3, deflate=True)
)PY";
const fs::path kCjkFont = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";
const fs::path kSpecification = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

// The floor's CPU time (the interpreter's start included) for `pdf`, in milliseconds; 0 when it
// failed.
double floor_cpu_ms(const fs::path& pdf, const fs::path& root) {
  const fs::path script = root.string() + "-floor.py";
  const fs::path out = root.string() + "-floor.pdf";
  std::ofstream(script) << kFloorScript;
  const double before = children_cpu_ms();
  pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);  // (the binding's notes on its own types)
    ::execl("/usr/bin/python3", "python3", script.c_str(), pdf.c_str(), out.c_str(), kCjkFont.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = children_cpu_ms() - before;
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::exists(out);
  fs::remove(script);
  fs::remove(out);
  return ok ? took : 0;
}

int run_floor(int rounds, const fs::path& root, peers::RwkvBatchServer& server) {
  const int manual_pages = manual_pages_of(kDefaultManual);
  const int spec_pages = manual_pages_of(kSpecification);
  if (manual_pages == 0 || spec_pages == 0 || !fs::exists(kCjkFont)) {
    std::fprintf(stderr, "needs %s, %s (libtasn1-doc, shared-mime-info) and %s (fonts-droid-fallback)\n",
                 kDefaultManual.c_str(), kSpecification.c_str(), kCjkFont.c_str());
    return 1;
  }
  const fs::path long_pdf = root.string() + "-500-pages.pdf";
  if (!repeated_pages(kDefaultManual, manual_pages, 500, long_pdf)) return 1;
  struct Doc {
    std::string name;
    fs::path pdf;
    int pages = 0;
    double floor_ms = 0, run_ms = 0, wall_ms = 0;
    RunFigures run;
  };
  std::vector<Doc> docs(3);
  docs[0].name = "libtasn1.pdf", docs[0].pdf = kDefaultManual, docs[0].pages = manual_pages;
  docs[1].name = "shared-mime-info-spec.pdf", docs[1].pdf = kSpecification, docs[1].pages = spec_pages;
  docs[2].name = "libtasn1.pdf x 500 pages", docs[2].pdf = long_pdf, docs[2].pages = 500;
  peers::RwkvReplyScript reply;
  reply.chinese = true;
  server.set_default(reply);
  const double load_before = load_average();
  int status = 0;
  for (int round = 0; round < rounds && status == 0; ++round) {
    for (Doc& doc : docs) {
      const double floor = floor_cpu_ms(doc.pdf, root);
      auto run = run_pdf(root, doc.pdf, doc.pages, 10, server.base_url(), false, false, true);
      if (floor == 0 || !run) {
        std::fprintf(stderr, "%s: %s failed\n", doc.name.c_str(), floor == 0 ? "the floor" : "the run");
        status = 1;
        break;
      }
      if (round == 0 || floor < doc.floor_ms) doc.floor_ms = floor;
      if (round == 0 || run->cpu_ms < doc.run_ms) {
        doc.run_ms = run->cpu_ms;
        doc.wall_ms = run->wall_ms;
        doc.run = *run;
      }
    }
  }
  server.set_default({});
  fs::remove(long_pdf);
  if (status != 0) return status;
  fmt::print("{:<28} {:>6} {:>15} {:>13} {:>7} {:>8} {:>26}\n", "pdf", "pages", "floor ms/page", "run ms/page", "ratio",
             "wall s", "recompressed/skipped/failed");
  for (const Doc& doc : docs) {
    fmt::print("{:<28} {:>6} {:>15.1f} {:>13.1f} {:>6.2f}x {:>8.1f} {:>12}/{}/{} ({} B saved)\n", doc.name, doc.pages,
               doc.floor_ms / doc.pages, doc.run_ms / doc.pages, doc.run_ms / std::max(doc.floor_ms, 1e-9),
               doc.wall_ms / 1000.0, doc.run.compressed, doc.run.skipped, doc.run.failed, doc.run.saved_bytes);
  }
  fmt::print(
      "CPU of the whole process tree of a run (the worker's start and the recompression included), best of {} "
      "rounds; goal <= 2x the floor on the manuals, flat from 36 to 500 pages ({:.2f}x a page at 500 against 36); "
      "load {:.1f} to {:.1f} on {} CPUs\n",
      rounds, (docs[2].run_ms / 500) / std::max(docs[0].run_ms / docs[0].pages, 1e-9), load_before, load_average(),
      std::thread::hardware_concurrency());
  return 0;
}

// The time of get_velmora_pdf_page_status answers on the manual's pages repeated to `pages`,
// polled every 100 ms: while the run goes, while its pages are recompressed, and on the settled
// job (goal: <= 5 ms at 500 pages, during the run as settled).
int run_status(int pages, const fs::path& root, peers::RwkvBatchServer& server) {
  const int manual_pages = manual_pages_of(kDefaultManual);
  if (manual_pages == 0) return 1;
  const fs::path pdf = root.string() + fmt::format("-{}-pages.pdf", pages);
  if (!repeated_pages(kDefaultManual, manual_pages, pages, pdf)) return 1;
  const auto job = import_into_fresh_root(root, pdf, 10, true);
  fs::remove(pdf);
  if (!job) return 1;
  const fs::path job_dir = root / "data/com.velmora.desktop/jobs" / *job;
  int to_tool[2], from_tool[2];
  if (::pipe(to_tool) != 0 || ::pipe(from_tool) != 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  pid_t child = ::fork();
  if (child == 0) {
    for (auto [var, sub] : {std::pair{"HOME", "home"},
                            {"XDG_DATA_HOME", "data"},
                            {"XDG_CACHE_HOME", "cache"},
                            {"XDG_CONFIG_HOME", "config"}}) {
      ::setenv(var, (root / sub).c_str(), 1);
    }
    ::dup2(to_tool[0], 0);
    ::dup2(from_tool[1], 1);
    ::close(to_tool[1]);
    ::close(from_tool[0]);
    const fs::path program = invoke_program();
    ::execl(program.c_str(), program.c_str(), "--concurrent", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_tool[0]);
  ::close(from_tool[1]);
  // The answers' arrival times, by id.
  std::mutex mutex;
  std::map<std::string, bench::Clock::time_point> answered;
  std::thread reader([&, fd = from_tool[0]] {
    std::string buffer;
    char chunk[1 << 16];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos; buffer.erase(0, end + 1)) {
        // Only the id is read: "{"id":"...",".
        const std::string line = buffer.substr(0, std::min<std::size_t>(end, 64));
        if (!line.starts_with("{\"id\":\"")) continue;
        const std::size_t close = line.find('"', 7);
        if (close == std::string::npos) continue;
        std::lock_guard lock(mutex);
        answered[line.substr(7, close - 7)] = bench::Clock::now();
      }
    }
    ::close(fd);
  });
  auto send = [fd = to_tool[1]](const std::string& line) {
    std::string_view text = line;
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  auto has_answer = [&](const std::string& id) {
    std::lock_guard lock(mutex);
    return answered.contains(id);
  };
  peers::RwkvReplyScript reply;
  reply.chinese = true;
  server.set_default(reply);
  send(R"({"id":"run","cmd":"translate_velmora_pdf_pages","args":{"jobId":")" + *job + R"(","pageSelection":"1-)" +
       std::to_string(pages) + R"(","targetLang":"zh-CN","rwkvBaseUrl":")" + server.base_url() +
       R"(","providerId":"rwkv-lightning-contents","timeoutMs":600000}})" + "\n");
  // Each read: its phase and its time.
  std::map<std::string, std::vector<double>> reads;
  int settled_reads = 0;
  std::optional<bench::Clock::time_point> run_ended;
  for (int n = 0; settled_reads < 30; ++n) {
    std::string phase = "run";
    if (has_answer("run")) {
      if (!run_ended) run_ended = bench::Clock::now();
      const auto events = timeline(job_dir, "artifact-compression");
      const bool pass_over = (!events.empty() && events.back().first == "completed") ||
                             (events.empty() && bench::Clock::now() - *run_ended > std::chrono::seconds(2));
      phase = pass_over ? "settled" : "recompression";
    }
    if (phase == "settled") ++settled_reads;
    const std::string id = fmt::format("s{}", n);
    const auto sent = bench::Clock::now();
    send(R"({"id":")" + id + R"(","cmd":"get_velmora_pdf_page_status","args":{"jobId":")" + *job +
         R"(","targetLang":"zh-CN"}})" + "\n");
    while (!has_answer(id)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    {
      std::lock_guard lock(mutex);
      reads[phase].push_back(std::chrono::duration<double, std::milli>(answered[id] - sent).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::close(to_tool[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  reader.join();
  server.set_default({});
  fmt::print("get_velmora_pdf_page_status on {} pages, polled every 100 ms (goal <= 5 ms):\n", pages);
  for (const char* phase : {"run", "recompression", "settled"}) {
    std::vector<double>& times = reads[phase];
    if (times.empty()) {
      fmt::print("  {:<14} no reads\n", phase);
      continue;
    }
    std::ranges::sort(times);
    fmt::print("  {:<14} {:>4} reads: median {:.1f} ms, 90th {:.1f} ms, max {:.1f} ms\n", phase, times.size(),
               times[times.size() / 2], times[times.size() * 9 / 10], times.back());
  }
  fmt::print("load {:.1f} on {} CPUs\n", load_average(), std::thread::hardware_concurrency());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

// The manual once more with Chinese answers, exported.
int run_manual_export(const fs::path& manual, int chunk, const fs::path& root, peers::RwkvBatchServer& server) {
  peers::RwkvReplyScript reply;
  reply.chinese = true;
  server.set_default(reply);
  auto figures = run_pdf(root, manual, manual_pages_of(manual), chunk, server.base_url(), true);
  server.set_default({});
  if (!figures) return 1;
  const auto source = fs::file_size(manual);
  fmt::print("export with Chinese answers: {} of {} bytes, {:.2f}x the source (goal <= 2x)\n", figures->export_bytes,
             source, double(figures->export_bytes) / double(source));
  return 0;
}

// The peak resident memory of `command` run by the shell, in KiB.
std::uint64_t command_peak_kib(const std::string& command) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return static_cast<std::uint64_t>(usage.ru_maxrss);
}

int run_export_memory(const fs::path& manual, int pages, const fs::path& root, peers::RwkvBatchServer& server) {
  const int manual_pages = manual_pages_of(manual);
  if (manual_pages == 0) {
    std::fprintf(stderr, "cannot read %s (libtasn1-doc installs the default)\n", manual.c_str());
    return 1;
  }
  const fs::path pdf = root.string() + fmt::format("-{}-pages.pdf", pages);
  if (!repeated_pages(manual, manual_pages, pages, pdf)) return 1;
  peers::RwkvReplyScript reply;
  reply.chinese = true;
  server.set_default(reply);
  auto figures = run_pdf(root, pdf, pages, 10, server.base_url(), true);
  server.set_default({});
  if (!figures) return 1;
  fmt::print("{} pages ({} translated), exported {} bytes: velmora-invoke export peak {:.1f} MiB (goal <= 250 MiB)\n",
             pages, figures->translated, figures->export_bytes, mib(figures->export_peaks.app_kib));

  const fs::path job_dir = root / "data/com.velmora.desktop/jobs" / figures->job_id;
  std::string command = "qpdf --empty --pages";
  for (int n = 1; n <= pages; ++n) {
    const fs::path page = job_dir / fmt::format("translated-pages/zh-CN/page-{:04d}.pdf", n);
    command += fs::exists(page) ? fmt::format(" '{}' 1", page.string()) : fmt::format(" '{}' {}", pdf.string(), n);
  }
  command += fmt::format(" -- '{}'", (root / "qpdf.pdf").string());
  const std::uint64_t qpdf_kib = command_peak_kib(command);
  fmt::print("baseline qpdf --empty --pages of the same page files: peak {:.1f} MiB; ratio ours/qpdf {:.2f}\n",
             mib(qpdf_kib), double(figures->export_peaks.app_kib) / double(std::max<std::uint64_t>(qpdf_kib, 1)));
  if (const char* earlier = std::getenv("VELMORA_BENCH_BASELINE_INVOKE"); earlier && *earlier) {
    Peaks peaks;
    const fs::path target = root / "export" / "earlier.pdf";
    run_invoke(root,
               R"({"cmd":"export_velmora_translated_pdf","args":{"jobId":")" + figures->job_id +
                   R"(","targetLang":"zh-CN","targetPath":")" + target.string() + "\"}}\n",
               &peaks, {}, earlier);
    fmt::print("the same export by {}: peak {:.1f} MiB\n", earlier, mib(peaks.app_kib));
  }
  fs::remove(pdf);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool manual = argc > 1 && std::string(argv[1]) == "manual";
  const fs::path root = fs::temp_directory_path() / fmt::format("velmora-bench-pdfrun-{}", ::getpid());
  // The processes a run leaves behind (the engine's helpers) come here to be waited for.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto server = peers::RwkvBatchServer::start().value();
  int status = 0;
  if (argc > 1 && std::string(argv[1]) == "status") {
    status = run_status(argc > 2 ? std::atoi(argv[2]) : 500, root, *server);
  } else if (argc > 1 && std::string(argv[1]) == "floor") {
    status = run_floor(argc > 2 ? std::max(1, std::atoi(argv[2])) : 3, root, *server);
  } else if (manual) {
    const fs::path pdf = argc > 2 ? fs::path(argv[2]) : kDefaultManual;
    const int chunk = argc > 3 ? std::atoi(argv[3]) : 10;
    status = run_manual(pdf, chunk, root, server->base_url());
    if (status == 0) status = run_manual_export(pdf, chunk, root, *server);
  } else if (argc > 1 && std::string(argv[1]) == "export-memory") {
    const int pages = argc > 2 ? std::atoi(argv[2]) : 420;
    status = run_export_memory(argc > 3 ? fs::path(argv[3]) : kDefaultManual, pages, root, *server);
  } else if (argc > 1 && std::string(argv[1]) == "paper") {
    std::vector<fs::path> pdfs(argv + 2, argv + argc);
    if (pdfs.empty()) pdfs.push_back(kDefaultPaper);
    status = run_papers(pdfs, root, *server);
  } else if (argc > 1 && std::string(argv[1]) == "export") {
    std::vector<fs::path> pdfs(argv + 2, argv + argc);
    if (pdfs.empty()) pdfs.push_back(kDefaultManual);
    status = run_exports(pdfs, root, *server);
  } else {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 60;
    const int chunk = argc > 2 ? std::atoi(argv[2]) : 10;
    const fs::path doc = root.string() + "-doc.pdf";
    std::ofstream(doc, std::ios::binary) << labelled_pdf(pages);
    auto figures = run_pdf(root, doc, pages, chunk, server->base_url());
    fs::remove(doc);
    if (figures) {
      fmt::print("pages {} (chunks of {}), translated {}\n", pages, chunk, figures->translated);
      fmt::print("run total {} ms (wall {:.0f} ms): engine {} ms, model {} ms, application {} ms\n", figures->total_ms,
                 figures->wall_ms, figures->engine_ms, figures->model_ms, figures->own_ms);
      fmt::print("application per page {:.2f} ms of {:.2f} ms: {:.2f}% (goal <= 5%)\n", double(figures->own_ms) / pages,
                 double(figures->total_ms) / pages,
                 100.0 * double(figures->own_ms) / double(std::max<std::uint64_t>(figures->total_ms, 1)));
      fmt::print("peak memory: worker ({}) {:.1f} MiB, application {:.1f} MiB\n", figures->peaks.worker_name,
                 mib(figures->peaks.worker_kib), mib(figures->peaks.app_kib));
    } else {
      status = 1;
    }
  }
  server->stop();
  // VELMORA_BENCH_KEEP leaves the data folder for a look with other tools (heaptrack...).
  if (const char* keep = std::getenv("VELMORA_BENCH_KEEP"); keep && *keep) {
    fmt::print("kept {}\n", root.string());
  } else {
    fs::remove_all(root);
  }
  return status;
}
