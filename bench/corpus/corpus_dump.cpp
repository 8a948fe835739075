// corpus_dump: what a text or Markdown file becomes, for the corpus check (check_corpus.py) run
// by hand: `build/bench/bench_corpus md|txt FILE OUT_DIR` writes OUT_DIR/segments.json (the texts
// sent, in order; kinds.json their kinds, blocks.json their block's id and text), OUT_DIR/translation and
// OUT_DIR/bilingual (both exports with every segment translated as itself; OUT_DIR/changed and
// OUT_DIR/changed_bilingual both exports with every word changed into another script), and prints the block and segment
// counts and the parse time.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/json/writer.h"
#include "platform/unicode.h"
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

// A stand-in for a model that answers in another script: every ASCII letter becomes a Cyrillic
// one, on one line, while code spans, tags, addresses and link targets stay as they are, as a
// model keeps them.
std::string other_script(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    std::size_t keep = 0;  // bytes to copy unchanged
    if (c == '`') {
      const std::size_t run = std::min(text.find_first_not_of('`', i), text.size()) - i;
      const std::size_t close = text.find(std::string(run, '`'), i + run);
      if (close != std::string_view::npos) keep = close + run - i;
    } else if (c == '<') {
      const std::size_t close = text.find('>', i);
      if (close != std::string_view::npos) keep = close + 1 - i;
    } else if (text.substr(i).starts_with("http://") || text.substr(i).starts_with("https://") ||
               text.substr(i).starts_with("](")) {
      keep = std::min(text.find_first_of(" \t\n)", i + 2), text.size()) - i;
    }
    if (keep > 0) {
      out.append(text.substr(i, keep));
      i += keep;
      space = false;
      continue;
    }
    if (c == '\n' || c == '\t' || c == ' ') {
      if (!space) out += ' ';
      space = true;
      ++i;
      continue;
    }
    space = false;
    if (c >= 'a' && c <= 'z') {
      velmora::unicode::append_utf8(out, U'\u0430' + static_cast<char32_t>(c - 'a'));
    } else if (c >= 'A' && c <= 'Z') {
      velmora::unicode::append_utf8(out, U'\u0410' + static_cast<char32_t>(c - 'A'));
    } else {
      out += c;
    }
    ++i;
  }
  return out;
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
  // Every word changed, as a model answering in another script does: what a real translation's
  // layout comes to, in both exports.
  for (jobs::Segment& s : parsed->segments) s.translated_text = other_script(s.source_text);
  write_all(out + "/changed",
            jobs::render_export_text(parsed->blocks, parsed->segments, jobs::ExportKind::Translation, format, text));
  write_all(out + "/changed_bilingual",
            jobs::render_export_text(parsed->blocks, parsed->segments, jobs::ExportKind::Bilingual, format, text));
  std::printf("ok %zu blocks %zu segments %.3f\n", parsed->blocks.size(), parsed->segments.size(), seconds);
  return 0;
}
