// corpus_dump: what a text or Markdown file becomes, for the corpus check (check_corpus.py) run
// by hand: `build/bench/bench_corpus md|txt FILE OUT_DIR` writes OUT_DIR/segments.json (the texts
// sent, in order; kinds.json their kinds, blocks.json their block's id and text), OUT_DIR/translation and
// OUT_DIR/bilingual (both exports with every segment translated as itself; OUT_DIR/changed the translation with a word
// put before every text), and prints the block and segment counts and the parse time.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/json/writer.h"
#include "velmora_jobs/export/text_export.h"
#include "velmora_jobs/formats/source_format.h"

namespace {

using namespace velmora;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_corpus md|txt FILE OUT_DIR\n");
    return 2;
  }
  const bool markdown = std::string(argv[1]) == "md";
  const std::string text = read_all(argv[2]);
  const std::string out = argv[3];
  const auto start = std::chrono::steady_clock::now();
  auto parsed = jobs::parse_source(markdown ? jobs::SourceFormat::Markdown : jobs::SourceFormat::Txt, "d", text);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!parsed) {
    std::printf("refused %s %.3f\n", parsed.error().c_str(), seconds);
    return 1;
  }
  json::Array sent, kinds, owners;
  std::unordered_map<std::string, const jobs::VelmoraBlock*> blocks;
  for (const jobs::VelmoraBlock& b : parsed->blocks) blocks.emplace(b.id, &b);
  for (jobs::Segment& s : parsed->segments) {
    sent.emplace_back(s.source_text);
    kinds.emplace_back(s.kind);
    json::Array owner;
    owner.emplace_back(s.block_id);
    owner.emplace_back(blocks.at(s.block_id)->source_text);
    owners.emplace_back(std::move(owner));
    s.translated_text = s.source_text;
    s.status = "done";
  }
  write_all(out + "/segments.json", json::to_string(json::Value(std::move(sent))));
  write_all(out + "/kinds.json", json::to_string(json::Value(std::move(kinds))));
  write_all(out + "/blocks.json", json::to_string(json::Value(std::move(owners))));
  const std::string format = markdown ? "markdown" : "txt";
  write_all(out + "/translation",
            jobs::render_export_text(parsed->blocks, parsed->segments, jobs::ExportKind::Translation, format, text));
  write_all(out + "/bilingual",
            jobs::render_export_text(parsed->blocks, parsed->segments, jobs::ExportKind::Bilingual, format, text));
  // Every text changed (a word put before it): what a real translation's layout comes to.
  for (jobs::Segment& s : parsed->segments) s.translated_text = "Zq " + s.source_text;
  write_all(out + "/changed",
            jobs::render_export_text(parsed->blocks, parsed->segments, jobs::ExportKind::Translation, format, text));
  std::printf("ok %zu blocks %zu segments %.3f\n", parsed->blocks.size(), parsed->segments.size(), seconds);
  return 0;
}
