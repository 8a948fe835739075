// pdf_bench: page previews and the translated PDF merge, each against a PDF tool in the same run.
//
// 1. One page rendered at 1240 px to PNG bytes by render_pdf_page_png (uncached), against
//    `pdftoppm -png` of the same page at the same width (process start and file write
//    included). Our PDFium binding runs here over tools/pdfium, our PDFium-API library on
//    MuPDF, so this measures that library plus libspng, not PDFium itself. Goal <= 0.5.
// 2. A 500-page source with 250 translated page files merged by merge_translated_pdf, against
//    `qpdf --empty --pages` taking the same pages; both in a child process, whose peak
//    resident memory is reported. Goal <= 1.5.
// 3. A 3 MB page whose content inflates to 1.5 GB: the time until render_pdf_page_png refuses
//    it (it rendered for 20-27 s before the content bound), against the render of a plain page
//    of 1.
//    Goal <= 5 s.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/pdf_pages/pdf_pages_support.h"
#include "app/headless_shell.h"
#include "platform/app_dirs.h"
#include "pdf_pages/pdf_merge.h"
#include "pdf_pages/rasterize.h"
#include "pdf_pages/pdfium_binding.h"
#include "../bench_timing.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using bench::best_seconds;
using bench::Clock;

struct ChildRun {
  double seconds = 0;
  long peak_kib = 0;
  bool ok = false;
};

// Runs `work` in a forked child (exit code its success) and reports its time and peak memory.
template <class F>
ChildRun in_child(F&& work) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

ChildRun best_child(int runs, const std::function<bool()>& work) {
  ChildRun best;
  best.seconds = 1e30;
  for (int i = 0; i < runs; ++i) {
    ChildRun r = in_child(work);
    if (!r.ok) std::fprintf(stderr, "a run failed\n");
    if (r.seconds < best.seconds) best = r;
  }
  return best;
}

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

int main() {
  fs::path work = fs::temp_directory_path() / ("velmora-pdf-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  ::setenv("XDG_DATA_HOME", work.c_str(), 1);
  app::HeadlessShell app;
  if (auto exe_dir = app_dirs::resource_dir(); exe_dir) {
    if (!fs::exists(*exe_dir / std::string(pdf_pages::kPdfiumRelativePath))) {
      app.use_resource_dir(exe_dir->parent_path());
    }
  }

  // 1. Render.
  fs::path page_pdf = work / "page.pdf";
  pdf_pages::testing_support::write_pdf(page_pdf, 1);
  const std::uint32_t width = 1240;
  std::size_t png_bytes = 0;
  if (auto warm = pdf_pages::render_pdf_page_png(app, nullptr, page_pdf, 0, width); !warm) {
    std::fprintf(stderr, "PDFium not ready: %s\n", pdf_pages::pdf_job_error_message(warm.error()).c_str());
    return 1;
  }
  double ours =
      best_seconds(10, [&] { png_bytes = pdf_pages::render_pdf_page_png(app, nullptr, page_pdf, 0, width)->size(); });
  if (have("pdftoppm")) {
    std::string command = "pdftoppm -png -f 1 -l 1 -scale-to-x " + std::to_string(width) + " -scale-to-y -1 " +
                          quoted(page_pdf) + " " + quoted(work / "baseline");
    double baseline = best_seconds(10, [&] {
      if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    });
    std::printf(
        "render 1 page at %u px to PNG: ours %.2f ms (%zu bytes), pdftoppm -png %.2f ms; ratio ours/pdftoppm "
        "%.3f (goal <= 0.5; our PDFium-API library over MuPDF)\n",
        width, ours * 1e3, png_bytes, baseline * 1e3, ours / baseline);
  } else {
    std::printf("render 1 page at %u px to PNG: ours %.2f ms (pdftoppm missing)\n", width, ours * 1e3);
  }

  // 2. Merge.
  const int pages = 500;
  fs::path source = work / "source.pdf";
  pdf_pages::testing_support::write_labelled_pdf(
      source, pdf_pages::testing_support::numbered_labels("Source page", pages), true);
  std::vector<std::optional<fs::path>> artefacts(pages + 1);
  std::string qpdf_pages;
  for (int n = 1; n <= pages; ++n) {
    if (n % 2 == 0) {
      fs::path a = work / "translated" / ("page-" + std::to_string(n) + ".pdf");
      pdf_pages::testing_support::write_labelled_pdf(a, {"Translated page " + std::to_string(n)});
      artefacts[n] = a;
      qpdf_pages += " " + quoted(a) + " 1";
    } else {
      qpdf_pages += " " + quoted(source) + " " + std::to_string(n);
    }
  }
  fs::path ours_out = work / "exports" / "translated.pdf";
  ChildRun merge = best_child(3, [&] {
    auto merged = pdf_pages::merge_translated_pdf(
        source, [&](std::uint32_t n) { return artefacts[n]; }, ours_out, platform::process_environment());
    return merged.has_value();
  });
  std::printf("merge %d pages with %d page files: ours %.1f ms, peak %.1f MiB (%ju bytes written)\n", pages, pages / 2,
              merge.seconds * 1e3, merge.peak_kib / 1024.0,
              static_cast<std::uintmax_t>(fs::exists(ours_out) ? fs::file_size(ours_out) : 0));
  if (have("qpdf")) {
    fs::path qpdf_out = work / "qpdf.pdf";
    std::string command = "qpdf --empty --pages" + qpdf_pages + " -- " + quoted(qpdf_out);
    ChildRun baseline = best_child(3, [&] { return ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr) == 0; });
    std::printf("merge baseline qpdf --empty --pages: %.1f ms, peak %.1f MiB; ratio ours/qpdf %.3f (goal <= 1.5)\n",
                baseline.seconds * 1e3, baseline.peak_kib / 1024.0, merge.seconds / baseline.seconds);
  }
  // 3. A page over the content bound.
  const fs::path hostile = work / "hostile.pdf";
  {
    const std::string heavy = pdf_pages::testing_support::deflated_drawing(std::uint64_t{1500} << 20);
    pdf_pages::testing_support::write_bytes(
        hostile, pdf_pages::testing_support::pdf_from_objects(
                     {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                      "<< /Filter /FlateDecode /Length " + std::to_string(heavy.size()) + " >>\nstream\n" + heavy +
                          "\nendstream"}));
  }
  bool refused = false;
  const double refusal =
      best_seconds(3, [&] { refused = !pdf_pages::render_pdf_page_png(app, nullptr, hostile, 0, width).has_value(); });
  std::printf(
      "page inflating to 1.5 GB (%ju bytes of file): %s in %.1f ms, plain page render %.2f ms; ratio %.1f "
      "(goal <= 5 s)\n",
      static_cast<std::uintmax_t>(fs::file_size(hostile)), refused ? "refused" : "RENDERED", refusal * 1e3, ours * 1e3,
      refusal / ours);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
