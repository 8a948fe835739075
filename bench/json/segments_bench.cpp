// segments_bench.cpp: our JSON reader and writer against nlohmann-json on a segments.json.
//
// Builds 20,000 segments with mixed ASCII and Chinese texts (some escapes) and a few history
// entries each, written pretty by our writer. Then, on those same bytes and in the same run:
//   ours:     deserialize_segments (UTF-8 check + read_text<std::vector<Segment>>) and
//             serialize_segments, pretty (the write_text of the list);
//   nlohmann: nlohmann::json::parse (which checks UTF-8 too) and dump(2).
// Each is repeated; the medians, their MB/s (of the input size) and the ratio ours/nlohmann are
// printed. Goal: ratio <= 0.35.
// Then the read alone against the fastest typed readers Debian packages (typed_baselines.h:
// simdjson's On Demand and RapidJSON's DOM, each filling the same segments), so the output says
// how far ours is from them.
//   bench_json [REPEATS]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/record.h"
#include "typed_baselines.h"
#include "platform/json/writer.h"
#include "velmora_jobs/records/segment.h"

namespace {

using velmora::jobs::Segment;
using velmora::jobs::TranslationHistoryEntry;

constexpr std::size_t kSegments = 20000;

// A small deterministic generator, so every run measures the same text.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

const char* const kWords[] = {"the",      "translation", "document", "chapter", "model", "segment",
                              "velocity", "of",          "and",      "system",  "local", "desktop",
                              "version",  "2.1",         "(see",     "note)",   "data",  "review"};
const char* const kHan[] = {"翻译", "文档", "模型", "章节", "本地", "系统", "数据", "版本",
                            "桌面", "段落", "审阅", "中文", "，",   "。",   "：",   "「引用」"};
const char* const kEscapes[] = {"\"quoted\"", "line\nbreak", "tab\there", "back\\slash", "\r\n"};

std::string sentence(Rng& rng, bool chinese, std::size_t words) {
  std::string out;
  for (std::size_t i = 0; i < words; ++i) {
    if (chinese) {
      out += kHan[rng.below(std::size(kHan))];
      if (rng.below(6) == 0) out += kWords[rng.below(std::size(kWords))];
    } else {
      if (i) out += ' ';
      out += kWords[rng.below(std::size(kWords))];
    }
    if (rng.below(25) == 0) out += kEscapes[rng.below(std::size(kEscapes))];
  }
  return out;
}

std::vector<Segment> make_segments() {
  Rng rng;
  std::vector<Segment> out;
  out.reserve(kSegments);
  std::uint64_t ms = 1'700'000'000'000ull;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::size_t block = i / 4 + 1;
    Segment s;
    s.block_id = "block-" + std::to_string(block);
    s.id = s.block_id + "-segment-" + std::to_string(i % 4 + 1);
    if (rng.below(3) != 0) s.file_id = "file-" + std::to_string(i / 5000 + 1);
    s.order = i + 1;
    s.source_text = sentence(rng, false, 8 + rng.below(30));
    s.source_lang = "en";
    s.target_lang = "zh-CN";
    s.kind = rng.below(8) == 0 ? "heading" : "paragraph";
    s.preserve_whitespace = rng.below(10) == 0;
    std::size_t state = rng.below(10);
    s.status = state < 6 ? "done" : state < 8 ? "pending" : state < 9 ? "edited" : "failed";
    if (s.status == "done" || s.status == "edited") s.translated_text = sentence(rng, true, 6 + rng.below(25));
    if (s.status == "failed") s.error = "model server answered 503: \"busy\"";
    s.block_order = block;
    s.segment_index_in_block = i % 4;
    std::size_t history = 1 + rng.below(4);
    for (std::size_t h = 0; h < history; ++h) {
      ms += 1 + rng.below(100000);
      TranslationHistoryEntry e;
      e.created_at = std::to_string(ms);
      e.id = s.id + "-history-" + e.created_at;
      e.run_id = "run-" + e.created_at;
      e.translated_text = sentence(rng, h % 2 == 0, 5 + rng.below(20));
      e.source_lang = "en";
      e.target_lang = h % 2 == 0 ? "zh-CN" : "ja";
      e.reason = "language-change";
      s.translation_history.push_back(std::move(e));
    }
    out.push_back(std::move(s));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = argc > 1 ? std::atoi(argv[1]) : 9;
  if (repeats < 1) repeats = 1;

  std::string text;
  velmora::jobs::serialize_segments(text, make_segments(), velmora::json::Style::Pretty);
  const double mb = static_cast<double>(text.size()) / 1e6;

  // Both sides must have done the whole work: check the outputs once.
  {
    auto segments = velmora::jobs::deserialize_segments(text);
    if (!segments) {
      std::fprintf(stderr, "bench_json: our reader refused the text: %s\n", segments.error().c_str());
      return 1;
    }
    std::string again;
    velmora::jobs::serialize_segments(again, *segments, velmora::json::Style::Pretty);
    if (again != text) {
      std::fprintf(stderr, "bench_json: our round trip changed the text\n");
      return 1;
    }
    if (nlohmann::json::parse(nlohmann::json::parse(text).dump(2)) != nlohmann::json::parse(text)) {
      std::fprintf(stderr, "bench_json: nlohmann round trip changed the value\n");
      return 1;
    }
  }

  // The typed baselines must read the same segments.
  const std::vector<Segment> reference = *velmora::jobs::deserialize_segments(text);
  const bool simd = bench_json::has_simdjson();
  const bool rapid = bench_json::has_rapidjson();
  if (simd && bench_json::read_with_simdjson(text) != reference) {
    std::fprintf(stderr, "bench_json: the simdjson reader read other segments\n");
    return 1;
  }
  if (rapid && bench_json::read_with_rapidjson(text) != reference) {
    std::fprintf(stderr, "bench_json: the RapidJSON reader read other segments\n");
    return 1;
  }

  std::vector<double> simd_read, rapid_read;
  std::vector<double> ours_read, ours_write, ours_total, theirs_read, theirs_write, theirs_total;
  std::size_t sink = 0;
  for (int i = 0; i < repeats; ++i) {
    // Alternate the sides so that neither always runs on a warmer machine.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (i % 2 == 0)) {
        std::vector<Segment> segments;
        double r = seconds([&] { segments = *velmora::jobs::deserialize_segments(text); });
        std::string out;
        double w = seconds([&] { velmora::jobs::serialize_segments(out, segments, velmora::json::Style::Pretty); });
        sink += out.size() + segments.size();
        ours_read.push_back(r);
        ours_write.push_back(w);
        ours_total.push_back(r + w);
      } else {
        nlohmann::json value;
        double r = seconds([&] { value = nlohmann::json::parse(text); });
        std::string out;
        double w = seconds([&] { out = value.dump(2); });
        sink += out.size() + value.size();
        theirs_read.push_back(r);
        theirs_write.push_back(w);
        theirs_total.push_back(r + w);
      }
    }
    if (simd) {
      std::optional<std::vector<Segment>> segments;
      simd_read.push_back(seconds([&] { segments = bench_json::read_with_simdjson(text); }));
      sink += segments->size();
    }
    if (rapid) {
      std::optional<std::vector<Segment>> segments;
      rapid_read.push_back(seconds([&] { segments = bench_json::read_with_rapidjson(text); }));
      sink += segments->size();
    }
  }

  double ours = median(ours_total), theirs = median(theirs_total);
  std::printf("segments.json: %zu segments, %.2f MB, median of %d runs\n", kSegments, mb, repeats);
  std::printf("ours      read %8.2f ms  write %8.2f ms  total %8.2f ms  %7.1f MB/s\n", median(ours_read) * 1e3,
              median(ours_write) * 1e3, ours * 1e3, mb / ours);
  std::printf("nlohmann  read %8.2f ms  write %8.2f ms  total %8.2f ms  %7.1f MB/s\n", median(theirs_read) * 1e3,
              median(theirs_write) * 1e3, theirs * 1e3, mb / theirs);
  std::printf("ratio ours/nlohmann: %.3f (goal <= 0.35)\n", ours / theirs);
  // The others read on one thread; ours cuts a long array of records into pieces read side by side.
  std::printf("ours reads an array of records over 8 MB on up to %u threads; the others on one\n",
              std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  const double our_read = median(ours_read);
  for (const auto& [name, times] : {std::pair<const char*, const std::vector<double>*>{"simdjson", &simd_read},
                                    std::pair<const char*, const std::vector<double>*>{"RapidJSON", &rapid_read}}) {
    if (times->empty()) {
      std::printf("%-9s (typed read) not built: its Debian package is missing\n", name);
      continue;
    }
    const double t = median(*times);
    std::printf("%-9s typed read %8.2f ms  %7.1f MB/s  ours/%s read: %.2fx\n", name, t * 1e3, mb / t, name,
                our_read / t);
  }
  return sink == 0;
}
