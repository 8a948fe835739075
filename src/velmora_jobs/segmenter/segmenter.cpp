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

// Where a text with no sentence end may be cut when nothing else fits a model: after a clause
// mark, else before white space.
bool is_clause_mark(char32_t c) {
  switch (c) {
    case U',':
    case U':':
    case U'\uFF0C':  // ，
    case U'\u3001':  // 、
    case U'\uFF1A':  // ：
    case U'\u2026':  // …
    case U'\u2014':  // —
      return true;
    default: return false;
  }
}

// A piece longer than the limit (a sentence no model can take) as pieces of at most the limit,
// trimmed: each is cut after its last clause mark, else before its last white space, else after
// the limit's last character. One pass: each cut rereads at most the limit's worth.
void cut_oversized(std::string_view text, const Piece& piece, std::vector<Piece>& out) {
  std::size_t begin = piece.begin;
  while (begin < piece.end) {
    const std::string_view rest = text.substr(begin, piece.end - begin);
    const std::string_view trimmed = unicode::trim_start(rest);
    begin += rest.size() - trimmed.size();
    if (begin >= piece.end) break;
    std::size_t pos = begin;
    std::size_t chars = 0;
    std::size_t clause = 0, clause_chars = 0;  // the end of the last clause mark, and its count
    std::size_t space = 0, space_chars = 0;    // the start of the last white space after text
    bool in_text = false;
    while (pos < piece.end && chars < MAX_SEGMENT_CHARS) {
      const unicode::Decoded d = unicode::decode_next(text, pos);
      const bool white = d.valid && unicode::is_white_space(d.scalar);
      if (white && in_text) {
        space = pos;
        space_chars = chars;
      }
      in_text = !white;
      pos += d.length;
      ++chars;
      if (d.valid && is_clause_mark(d.scalar)) {
        clause = pos;
        clause_chars = chars;
      }
    }
    if (pos >= piece.end) {
      out.push_back({begin, piece.end, chars});
      break;
    }
    // At the limit with more to come: the space the next character leaves counts too.
    if (const unicode::Decoded next = unicode::decode_next(text, pos);
        next.valid && unicode::is_white_space(next.scalar)) {
      space = pos;
      space_chars = chars;
    }
    // A clause mark early in the window would leave a scrap: then the later of the two.
    std::size_t end = pos;
    if (clause > begin && (clause_chars >= MAX_SEGMENT_CHARS / 2 || clause_chars >= space_chars)) {
      end = clause;
      chars = clause_chars;
    } else if (space > begin) {
      end = space;
      chars = space_chars;
    }
    out.push_back({begin, end, chars});
    begin = end;
  }
}

// The pieces to pack: the sentences, and those over the limit cut further.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  for (const Piece& piece : cut_at_sentence_ends(text)) {
    if (piece.chars <= MAX_SEGMENT_CHARS) {
      pieces.push_back(piece);
    } else {
      cut_oversized(text, piece, pieces);
    }
  }
  return pieces;
}

// Packs the pieces greedily; each chunk is the source text from the start of its first piece to
// the end of its last, trimmed, and holds at most the limit counted as it is sent: its line
// breaks and indentation count, and the text stays verbatim (a joining space inside
// "notes.txt" or a URL would change what the reader sees).
std::vector<std::string_view> pack_chunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  std::size_t begin = 0, end = 0;
  std::size_t chars = 0;  // from the chunk's first character on, trailing white space included
  std::size_t tail = 0;   // that trailing white space
  auto close_chunk = [&] {
    if (chars > tail) chunks.push_back(unicode::trim(text.substr(begin, end - begin)));
  };
  for (const Piece& piece : pieces_of(text)) {
    const std::string_view slice = text.substr(piece.begin, piece.end - piece.begin);
    const std::string_view body = unicode::trim_start(slice);
    const std::size_t piece_tail = unicode::scalar_count(body.substr(unicode::trim_end(body).size()));
    const std::size_t lead =
        body.empty() ? piece.chars : unicode::scalar_count(slice.substr(0, slice.size() - body.size()));
    const bool fits = chars + piece.chars - piece_tail <= MAX_SEGMENT_CHARS;
    if (chars > tail && fits) {
      chars += piece.chars;
      tail = body.empty() ? tail + piece.chars : piece_tail;
      end = piece.end;
      continue;
    }
    close_chunk();
    begin = piece.begin + (slice.size() - body.size());
    end = piece.end;
    chars = piece.chars - lead;
    tail = body.empty() ? 0 : piece_tail;
  }
  close_chunk();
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
