// bench_large_text: the largest texts the import takes, through build/velmora-invoke as the
// program runs them: a 4.8 MB file of 1.2 million tiny paragraphs ("a.\n\n", under the 5 MB
// limit, refused above the segment limit) and a 4.9 MB file of exactly the segment limit's
// paragraphs, imported and then loaded. Goal: each within 5 s and 500 MB peak (wall time and
// maximum resident size from /usr/bin/time). Baseline: the same program answering one listing
// of an empty library (its start and exit), measured the same way.
//
//   bench_large_text [scratch folder]   (default: a new folder under the temporary folder)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "velmora_jobs/formats/source_format.h"

namespace {

namespace fs = std::filesystem;

struct Measured {
  double seconds = 0;
  double peak_mb = 0;
  std::string answer;  // the first 160 bytes
};

// One velmora-invoke run over `request`, timed by /usr/bin/time.
Measured run(const fs::path& root, const std::string& request) {
  const fs::path in = root / "request.jsonl", out = root / "answer.jsonl", times = root / "time.txt";
  std::ofstream(in) << request << "\n";
  const std::string command = "env XDG_DATA_HOME='" + (root / "data").string() + "' HOME='" + (root / "home").string() +
                              "' /usr/bin/time -f '%e %M' -o '" + times.string() +
                              "' '" VELMORA_BINARY_DIR "/velmora-invoke' < '" + in.string() + "' > '" + out.string() +
                              "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  Measured m;
  double kb = 0;
  std::ifstream(times) >> m.seconds >> kb;
  m.peak_mb = kb / 1024;
  std::ifstream answer(out);
  std::getline(answer, m.answer);
  if (m.answer.size() > 160) m.answer.resize(160);
  return m;
}

std::string import_request(const fs::path& file) {
  return R"({"cmd":"import_velmora_document_from_path","args":{"path":")" + file.string() + R"("}})";
}

void report(const char* what, const Measured& m, const Measured& baseline) {
  std::printf("%s: %.2f s, %.0f MB peak (goal <= 5 s, <= 500 MB; %.1f and %.1f times the baseline)\n  %s\n", what,
              m.seconds, m.peak_mb, baseline.seconds > 0 ? m.seconds / baseline.seconds : 0.0,
              baseline.peak_mb > 0 ? m.peak_mb / baseline.peak_mb : 0.0, m.answer.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  const bool remove_root = argc < 2;
  if (argc >= 2) {
    root = argv[1];
  } else {
    std::string pattern = (fs::temp_directory_path() / "velmora-bench-large-text-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  fs::remove_all(root / "data");
  fs::create_directories(root / "data");

  const fs::path tiny = root / "tiny.txt";
  {
    std::ofstream out(tiny, std::ios::binary);
    for (int i = 0; i < 1'200'000; ++i) out << "a.\n\n";
  }
  const fs::path limit = root / "limit.txt";
  {
    std::ofstream out(limit, std::ios::binary);
    for (std::size_t i = 0; i < velmora::jobs::kMaxImportSegments; ++i) {
      out << "Paragraph " << i << " of a text at the limit, with short lines like subtitles or verses here.\n\n";
    }
  }
  std::printf("files: %.1f MB of 1.2 million paragraphs, %.1f MB of %zu paragraphs\n", fs::file_size(tiny) / 1e6,
              fs::file_size(limit) / 1e6, velmora::jobs::kMaxImportSegments);

  const Measured baseline = run(root, R"({"cmd":"list_velmora_jobs"})");
  std::printf("baseline, one listing of an empty library: %.2f s, %.0f MB peak\n", baseline.seconds, baseline.peak_mb);
  report("import of the 1.2 million paragraphs", run(root, import_request(tiny)), baseline);
  const Measured imported = run(root, import_request(limit));
  report("import at the segment limit", imported, baseline);
  const std::string::size_type at = imported.answer.find(R"("id":"job-)");
  const std::string id =
      at == std::string::npos ? "" : imported.answer.substr(at + 6, imported.answer.find('"', at + 6) - at - 6);
  report("load at the segment limit", run(root, R"({"cmd":"load_velmora_job","args":{"jobId":")" + id + R"("}})"),
         baseline);
  if (remove_root) fs::remove_all(root);
  return 0;
}
