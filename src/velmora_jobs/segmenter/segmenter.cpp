#include "velmora_jobs/segmenter/segmenter.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"

namespace velmora::jobs {

bool is_sentence_end(char32_t c) {
  switch (c) {
    case U'!':
    case U'.':
    case U';':
    case U'?':
    case U'\uFF01':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u3002': return true;
    default: return false;
  }
}

namespace {

struct Piece {
  std::size_t begin = 0;  // byte offsets in the text
  std::size_t end = 0;
  std::size_t chars = 0;
};

// Pieces end right after each sentence end. An ASCII mark ends a sentence only before white
// space, a character beyond ASCII (a Chinese sentence) or the end, and none does inside a code span: "2.36",
// "notes.txt", "v1.2." in "v1.2.3" and "`e.g. x`" are never cut. The full-width marks always end one.
std::vector<Piece> cut_at_sentence_ends(std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  std::size_t chars = 0;
  std::size_t code_run = 0;  // the backticks that opened the code span we are in, or 0
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '`') {
      const std::size_t run = std::min(text.find_first_not_of('`', pos), text.size()) - pos;
      if (code_run == 0) {
        // A run that opens a span only when the same run closes it later.
        if (text.find(std::string(run, '`'), pos + run) != std::string_view::npos) code_run = run;
      } else if (run == code_run) {
        code_run = 0;
      }
      pos += run;
      chars += run;
      continue;
    }
    unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    ++chars;
    if (!d.valid || code_run > 0 || !is_sentence_end(d.scalar)) continue;
    if (d.scalar < 0x80 && pos < text.size()) {
      const unicode::Decoded next = unicode::decode_next(text, pos);
      if (next.valid && next.scalar < 0x80 && !unicode::is_white_space(next.scalar)) continue;
    }
    pieces.push_back({start, pos, chars});
    start = pos;
    chars = 0;
  }
  if (start < text.size()) pieces.push_back({start, text.size(), chars});
  return pieces;
}

// Packs the pieces greedily; each chunk is the source text from the start of its first piece to
// the end of its last, trimmed. The limit counts the chunk as its trimmed pieces joined by one
// space each, plus the next piece untrimmed: the packing of old, while the text stays verbatim
// (a joining space inside "notes.txt" or a URL would change what the reader sees).
std::vector<std::string_view> pack_chunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  std::optional<std::size_t> chunk_begin;
  std::size_t chunk_end = 0;
  std::size_t current_chars = 0;
  auto close_chunk = [&] {
    std::string_view chunk = unicode::trim(text.substr(*chunk_begin, chunk_end - *chunk_begin));
    if (!chunk.empty()) chunks.push_back(chunk);
  };
  for (const Piece& piece : cut_at_sentence_ends(text)) {
    std::string_view trimmed = unicode::trim(text.substr(piece.begin, piece.end - piece.begin));
    if (chunk_begin && current_chars > 0 && current_chars + piece.chars > MAX_SEGMENT_CHARS) {
      close_chunk();
      chunk_begin.reset();
      current_chars = 0;
    } else if (chunk_begin && current_chars > 0) {
      current_chars += 1;
    }
    if (!chunk_begin || current_chars == 0) chunk_begin = piece.begin;
    chunk_end = piece.end;
    current_chars += unicode::scalar_count(trimmed);
  }
  if (chunk_begin) close_chunk();
  return chunks;
}

}  // namespace

void append_whole_segment(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                          std::uint64_t block_order, std::string_view text, std::uint64_t k,
                          std::uint64_t& next_order) {
  text = unicode::trim(text);
  constexpr std::string_view kSegmentInfix = "-segment-";
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, k);
  Segment& s = segments.emplace_back();
  s.id.reserve(block_id.size() + kSegmentInfix.size() + static_cast<std::size_t>(end - digits));
  s.id.append(block_id).append(kSegmentInfix).append(digits, end);
  s.block_id.assign(block_id);
  s.order = next_order++;
  s.source_text.assign(text);
  s.source_lang.emplace(kDefaultSourceLang);
  s.target_lang.assign(kDefaultTargetLang);
  s.kind.assign(kind);
  s.preserve_whitespace = true;
  s.status.assign(kStatusPending);
  s.block_order = block_order;
  s.segment_index_in_block = k - 1;
}

void split_long_text(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                     std::uint64_t block_order, std::string_view text, std::uint64_t& next_order) {
  // A scalar takes at least one byte, so a text of at most 1800 bytes needs no counting.
  if (text.size() <= MAX_SEGMENT_CHARS || unicode::scalar_count(text) <= MAX_SEGMENT_CHARS) {
    append_whole_segment(segments, block_id, kind, block_order, unicode::trim(text), 1, next_order);
    return;
  }
  std::vector<std::string_view> chunks = pack_chunks(text);
  if (chunks.empty()) chunks.push_back(unicode::trim(text));
  std::uint64_t k = 1;
  for (std::string_view chunk : chunks)
    append_whole_segment(segments, block_id, kind, block_order, chunk, k++, next_order);
}

void renumber_blocks(std::vector<VelmoraBlock>& blocks, std::vector<Segment>& segments, std::uint64_t& next_block_order,
                     std::uint64_t& next_segment_order) {
  std::unordered_map<std::string, std::uint64_t> order_of;
  order_of.reserve(blocks.size());
  for (VelmoraBlock& block : blocks) {
    block.order = next_block_order++;
    block.path = "blocks." + std::to_string(block.order);
    order_of.insert_or_assign(block.id, block.order);
  }
  if (segments.size() >= 2) {
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
      std::uint64_t ab = a.block_order.value_or(0);
      std::uint64_t bb = b.block_order.value_or(0);
      if (ab != bb) return ab < bb;
      return a.order < b.order;
    });
  }
  for (Segment& segment : segments) {
    segment.order = next_segment_order++;
    auto it = order_of.find(segment.block_id);
    if (it == order_of.end()) {
      segment.block_order.reset();
    } else {
      segment.block_order = it->second;
    }
  }
}

}  // namespace velmora::jobs
