// bench_pdf_run: a PDF run of N pages (default 60) with the development engine and the RWKV batch
// service stand-in, run by velmora-invoke. From the run's profile: the application's own time per
// page beyond the engine's (prepare and render) and the model's (request time), as a share of a
// page's total; and the program's peak memory, to compare across page counts (flat is the goal).
//   bench_pdf_run [pages] [chunk pages]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "peers/rwkv_batch_server/rwkv_batch_server.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

std::string labelled_pdf(int pages) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(5 + 2 * i) + " 0 R >>");
    std::string content;
    for (int line = 0; line < 6; ++line) {
      content += fmt::format("BT /F1 12 Tf 72 {} Td (Paragraph {} of page {} describes one step of the setup.) Tj ET\n",
                             700 - line * 60, line + 1, i + 1);
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) out += fmt::format("{:010} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string run_invoke(const fs::path& root, const std::string& lines) {
  fs::path in = root / "in.txt", out = root / "out.txt";
  std::ofstream(in) << lines;
  std::string cmd = fmt::format("env HOME='{0}/home' XDG_DATA_HOME='{0}/data' XDG_CACHE_HOME='{0}/cache' "
                                "XDG_CONFIG_HOME='{0}/config' '{1}/velmora-invoke' < '{2}' > '{3}'",
                                root.string(), VELMORA_BINARY_DIR, in.string(), out.string());
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "velmora-invoke failed\n");
  std::ifstream answer(out);
  return std::string((std::istreambuf_iterator<char>(answer)), {});
}

std::uint64_t number(const json::Value* v) { return v && v->is_number() ? v->as_number().u : 0; }

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 60;
  const int chunk = argc > 2 ? std::atoi(argv[2]) : 10;
  const fs::path root = fs::temp_directory_path() / fmt::format("velmora-bench-pdfrun-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path python = root / "data/com.velmora.desktop/pdf2zh-sidecar/pack/linux-x64/python/bin/python";
  fs::create_directories(python.parent_path());
  std::ofstream(python) << "#!/bin/sh\nPYTHONPATH='" << VELMORA_SOURCE_DIR << "/tools/engine-pack' exec /usr/bin/python3 \"$@\"\n";
  ::chmod(python.c_str(), 0755);
  std::ofstream(root / "layout.onnx") << "model";
  ::setenv("VELMORA_PDF2ZH_BIN", python.c_str(), 1);
  ::setenv("VELMORA_DOCLAYOUT_MODEL", (root / "layout.onnx").c_str(), 1);
  ::setenv("VELMORA_PDF_PAGE_ARTIFACT_COMPRESSION", "0", 1);
  ::setenv("VELMORA_PDF_LIGHTNING_PAGE_CHUNK_SIZE", std::to_string(chunk).c_str(), 1);
  std::ofstream(root / "doc.pdf", std::ios::binary) << labelled_pdf(pages);
  auto server = peers::RwkvBatchServer::start().value();

  std::string imported = run_invoke(root, R"({"cmd":"import_velmora_document_from_path","args":{"path":")" +
                                              (root / "doc.pdf").string() + "\"}}\n");
  auto bundle = json::parse(imported.substr(0, imported.find('\n')));
  const std::string job = bundle->find("ok")->find("job")->find("id")->as_string();
  const auto started = std::chrono::steady_clock::now();
  run_invoke(root, R"({"cmd":"translate_velmora_pdf_pages","args":{"jobId":")" + job +
                       R"(","pageSelection":"1-)" + std::to_string(pages) +
                       R"(","targetLang":"zh-CN","rwkvBaseUrl":")" + server->base_url() +
                       R"(","providerId":"rwkv-lightning-contents","timeoutMs":60000}})" + "\n");
  const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);

  const fs::path diagnostics = root / "data/com.velmora.desktop/jobs" / job / "diagnostics";
  json::Value profile;
  for (const auto& entry : fs::directory_iterator(diagnostics)) {
    if (entry.path().filename().string().starts_with("pdf-translation-profile-")) {
      std::ifstream in(entry.path());
      profile = json::parse(std::string((std::istreambuf_iterator<char>(in)), {})).value_or(json::Value());
    }
  }
  if (!profile.is_object()) {
    std::fprintf(stderr, "no profile written\n");
    return 1;
  }
  const json::Value* d = profile.find("durationsMs");
  const std::uint64_t total = number(d->find("total"));
  const std::uint64_t engine = number(d->find("pdf2zhWarmup")) + number(d->find("pdfRender"));
  const std::uint64_t model = profile.find("rwkv") ? number(profile.find("rwkv")->find("totalRequestMs")) : 0;
  const std::uint64_t own = total > engine + model ? total - engine - model : 0;
  fmt::print("pages {} (chunks of {}), translated {}\n", pages, chunk, number(profile.find("pagesTranslated")));
  fmt::print("run total {} ms (wall {:.0f} ms): engine {} ms, model {} ms, application {} ms\n", total, wall_ms, engine,
             model, own);
  fmt::print("application per page {:.2f} ms of {:.2f} ms: {:.2f}% (goal <= 5%)\n", double(own) / pages,
             double(total) / pages, 100.0 * double(own) / double(std::max<std::uint64_t>(total, 1)));
  fmt::print("peak memory of the largest child (velmora-invoke or the worker): {} MiB\n", usage.ru_maxrss / 1024);
  server->stop();
  fs::remove_all(root);
  return 0;
}
