#include "velmora_jobs/segmenter/segmenter.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/unicode.h"
#include "velmora_jobs/formats/sent_text.h"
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

// The code spans of a text as byte ranges, in order: a run of backticks opens one only when the
// same run closes it later. Nothing inside one is a cut point.
std::vector<std::pair<std::size_t, std::size_t>> code_spans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t pos = text.find('`'); pos != std::string_view::npos;) {
    const std::size_t run = std::min(text.find_first_not_of('`', pos), text.size()) - pos;
    const std::string closing(run, '`');
    std::size_t close = text.find(closing, pos + run);
    // The closing run is exactly as long: a longer run neither closes nor opens inside.
    while (close != std::string_view::npos && close + run < text.size() && text[close + run] == '`') {
      close = text.find(closing, std::min(text.find_first_not_of('`', close), text.size()));
    }
    if (close == std::string_view::npos) {
      pos = text.find('`', pos + run);
      continue;
    }
    spans.emplace_back(pos, close + run);
    pos = text.find('`', close + run);
  }
  return spans;
}

class CodeSpans {
 public:
  explicit CodeSpans(std::string_view text) : spans_(code_spans(text)) {}
  // Whether the byte at `pos` stands inside a span, after its opening backticks.
  bool inside(std::size_t pos) const {
    auto after = std::upper_bound(spans_.begin(), spans_.end(), pos,
                                  [](std::size_t p, const auto& span) { return p < span.first; });
    return after != spans_.begin() && pos < std::prev(after)->second && pos > std::prev(after)->first;
  }

 private:
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

bool is_ascii_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_ascii_alpha(char32_t c) { return is_ascii_lower(c) || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// What may close a sentence after its mark: quotes and brackets.
bool is_closer(char32_t c) {
  switch (c) {
    case U')':
    case U']':
    case U'"':
    case U'\'':
    case U'\u201D':  // ”
    case U'\u2019':  // ’
    case U'\u00BB':  // »
    case U'\u300D':  // 」
    case U'\u300F':  // 』
    case U'\uFF09':  // ）
    case U'\u3011':  // 】
      return true;
    default: return false;
  }
}

// Words a full stop follows without ending a sentence.
bool is_abbreviation(std::string_view word) {
  static constexpr std::string_view kWords[] = {
      "mr",  "mrs",  "ms",   "dr",  "prof", "sr",  "jr",  "st",  "mt",   "vs",     "etc", "al",  "cf",  "eg",
      "ie",  "fig",  "figs", "no",  "nos",  "vol", "pp",  "ch",  "sec",  "art",    "ed",  "eds", "rev", "gen",
      "gov", "capt", "lt",   "col", "sgt",  "inc", "ltd", "co",  "corp", "approx", "jan", "feb", "mar", "apr",
      "jun", "jul",  "aug",  "sep", "sept", "oct", "nov", "dec", "op",   "resp",   "ca",  "viz"};
  std::string lower;
  for (char c : word) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  return std::find(std::begin(kWords), std::end(kWords), lower) != std::end(kWords);
}

// Whether the full stop at `dot` follows a word that it does not end a sentence after: an
// abbreviation ("Dr.", "e.g."), an initial ("P."), or a section or version number ("3.1.6.",
// "19.", "v1.2.").
bool ends_no_sentence_after(std::string_view text, std::size_t dot) {
  std::size_t begin = dot;
  while (begin > 0 && !unicode::is_white_space(static_cast<unsigned char>(text[begin - 1])) && text[begin - 1] != '(' &&
         text[begin - 1] != '[' && text[begin - 1] != '"' && text[begin - 1] != '\'') {
    --begin;
  }
  const std::string_view word = text.substr(begin, dot - begin);
  if (word.empty()) return false;
  if (word.find('.') != std::string_view::npos) return true;  // "e.g", "U.S", "3.1.6", "v1.2"
  bool letters = true, digits = true;
  for (char c : word) {
    letters = letters && is_ascii_alpha(static_cast<unsigned char>(c));
    digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  }
  if (letters && word.size() == 1) return true;  // an initial
  if (digits && word.size() <= 3) return true;   // a section number; "2019." may end one
  return letters && is_abbreviation(word);
}

// Pieces end right after each sentence end, with the quotes or brackets that close it. An ASCII
// ".", "!" or "?" ends a sentence only before white space that a lower-case word does not follow
// (or before a character beyond ASCII, a Chinese sentence, or the end), never inside a code span,
// and a full stop not after an abbreviation, an initial or a section number: "2.36",
// "notes.txt", "e.g. x", "Dr. Nick", "3.1.6. You" are never cut. The full-width marks always end one.
std::vector<Piece> cut_at_sentence_ends(std::string_view text, const CodeSpans& code) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    unicode::Decoded d = unicode::decode_next(text, pos);
    pos += d.length;
    ++chars;
    const bool full_width = d.scalar == U'\u3002' || d.scalar == U'\uFF01' || d.scalar == U'\uFF1F';
    const bool ascii = d.scalar == U'.' || d.scalar == U'!' || d.scalar == U'?';
    if (!d.valid || (!full_width && !ascii) || code.inside(at)) continue;
    // The marks and closers that follow belong to the sentence: "?!", "...", ".)" and "。”".
    std::size_t end = pos, end_chars = chars;
    while (end < text.size()) {
      const unicode::Decoded next = unicode::decode_next(text, end);
      if (!next.valid ||
          !(is_closer(next.scalar) || next.scalar == U'.' || next.scalar == U'!' || next.scalar == U'?' ||
            next.scalar == U'\u3002' || next.scalar == U'\uFF01' || next.scalar == U'\uFF1F')) {
        break;
      }
      end += next.length;
      ++end_chars;
    }
    if (ascii) {
      if (end < text.size()) {
        const unicode::Decoded next = unicode::decode_next(text, end);
        if (next.valid && next.scalar < 0x80 && !unicode::is_white_space(next.scalar)) continue;
        // A lower-case word after it carries the sentence on: "e.g. foo", "Yahoo! mail".
        std::size_t after = end;
        while (after < text.size()) {
          const unicode::Decoded w = unicode::decode_next(text, after);
          if (!w.valid || !unicode::is_white_space(w.scalar)) break;
          after += w.length;
        }
        if (after < text.size() && is_ascii_lower(unicode::decode_next(text, after).scalar)) continue;
      }
      if (d.scalar == U'.' && ends_no_sentence_after(text, at)) continue;
    }
    pieces.push_back({start, end, end_chars});
    start = end;
    chars = 0;
    pos = end;
  }
  if (start < text.size()) pieces.push_back({start, text.size(), chars});
  return pieces;
}

// A section or list number: "12.", "4.1.", "3)", "(b)", "a.".
bool is_number_marker(std::string_view word) {
  if (word.starts_with('(')) word.remove_prefix(1);
  if (word.size() < 2 || (word.back() != '.' && word.back() != ')')) return false;
  const std::string_view body = word.substr(0, word.size() - 1);
  if (body.size() == 1 && is_ascii_alpha(static_cast<unsigned char>(body[0]))) return true;
  return body.find_first_not_of("0123456789.") == std::string_view::npos &&
         body.find_first_of("0123456789") != std::string_view::npos;
}

// Where a sentence too long for a model may be cut: after a clause mark followed by white space
// (the full-width ones need none), else before white space; never inside a code span, so never
// inside a word, an address or a path.
bool is_clause_mark(char32_t c) {
  switch (c) {
    case U',':
    case U':':
    case U';':
    case U'\u2026':  // …
    case U'\u2014':  // —
      return true;
    default: return false;
  }
}

bool is_full_width_clause_mark(char32_t c) {
  return c == U'\uFF0C' || c == U'\u3001' || c == U'\uFF1A' || c == U'\uFF1B';  // ，、：；
}

// A piece longer than the limit (a sentence no model can take) as pieces of at most the limit,
// trimmed: each is cut after its last clause mark, else before its last white space (outside a
// code span if it can), else after the limit's last character. One pass: each cut rereads at most the limit's worth.
void cut_oversized(std::string_view text, const CodeSpans& code, const Piece& piece, std::vector<Piece>& out) {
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
    std::size_t loose = 0, loose_chars = 0;    // the same, inside a code span too
    bool in_text = false;
    bool after_clause = false;  // the character before was an ASCII clause mark
    std::size_t word = begin;   // where the word before `pos` began
    while (pos < piece.end && chars < MAX_SEGMENT_CHARS) {
      const unicode::Decoded d = unicode::decode_next(text, pos);
      const bool white = d.valid && unicode::is_white_space(d.scalar);
      const bool in_code = code.inside(pos);
      if (!white && !in_text) word = pos;
      // "12." or "4.1." numbers what follows it: no cut between them.
      const bool after_number = white && in_text && is_number_marker(text.substr(word, pos - word));
      if (white && in_text && !after_number) {
        loose = pos;
        loose_chars = chars;
      }
      if (white && in_text && !in_code && !after_number) {
        space = pos;
        space_chars = chars;
        if (after_clause) {
          clause = pos;
          clause_chars = chars;
        }
      }
      in_text = !white;
      pos += d.length;
      ++chars;
      after_clause = d.valid && !in_code && is_clause_mark(d.scalar);
      if (d.valid && !in_code && is_full_width_clause_mark(d.scalar)) {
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
        next.valid && unicode::is_white_space(next.scalar) && !code.inside(pos) && in_text &&
        !is_number_marker(text.substr(word, pos - word))) {
      space = pos;
      space_chars = chars;
      if (after_clause) {
        clause = pos;
        clause_chars = chars;
      }
    }
    // A clause mark early in the window would leave a scrap: then the later of the two.
    std::size_t end = pos;
    if (clause > begin && (clause_chars >= MAX_SEGMENT_CHARS / 2 || clause_chars >= space_chars)) {
      end = clause;
      chars = clause_chars;
    } else if (space > begin) {
      end = space;
      chars = space_chars;
    } else if (loose > begin) {
      // A backtick far before the window (a quote `like this' in plain text) opened a span
      // that holds all of it: between words still beats inside one.
      end = loose;
      chars = loose_chars;
    }
    out.push_back({begin, end, chars});
    begin = end;
  }
}

// The pieces to pack: the sentences, and those over the limit cut further.
std::vector<Piece> pieces_of(std::string_view text) {
  std::vector<Piece> pieces;
  const CodeSpans code(text);
  for (const Piece& piece : cut_at_sentence_ends(text, code)) {
    if (piece.chars <= MAX_SEGMENT_CHARS) {
      pieces.push_back(piece);
    } else {
      cut_oversized(text, code, piece, pieces);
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
    // The white space a long sentence's cut left out of both its pieces is in the chunk too.
    const std::size_t gap = piece.begin > end ? unicode::scalar_count(text.substr(end, piece.begin - end)) : 0;
    const bool fits = chars + gap + piece.chars - piece_tail <= MAX_SEGMENT_CHARS;
    if (chars > tail && fits) {
      chars += gap + piece.chars;
      tail = body.empty() ? tail + gap + piece.chars : piece_tail;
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

std::uint64_t append_chunks(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                            std::uint64_t block_order, std::string_view text, std::uint64_t k,
                            std::uint64_t& next_order) {
  // A scalar takes at least one byte, so a text of at most 1800 bytes needs no counting.
  if (text.size() <= MAX_SEGMENT_CHARS || unicode::scalar_count(text) <= MAX_SEGMENT_CHARS) {
    append_whole_segment(segments, block_id, kind, block_order, unicode::trim(text), k, next_order);
    return k + 1;
  }
  std::vector<std::string_view> chunks = pack_chunks(text);
  if (chunks.empty()) chunks.push_back(unicode::trim(text));
  for (std::string_view chunk : chunks)
    append_whole_segment(segments, block_id, kind, block_order, chunk, k++, next_order);
  return k;
}

void split_long_text(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                     std::uint64_t block_order, std::string_view text, std::uint64_t& next_order) {
  append_chunks(segments, block_id, kind, block_order, text, 1, next_order);
}

namespace {

// The next "<", "\\" or line feed from `from`, or npos: one pass over the bytes, where
// find_first_of looks each byte up in its set with a call of its own.
std::size_t next_markdown_break(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '\\' || c == '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace

void split_markdown_text(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                         std::uint64_t block_order, std::string_view text, std::uint64_t& next_order) {
  std::size_t at = next_markdown_break(text, 0);
  if (at == std::string_view::npos) {
    append_chunks(segments, block_id, kind, block_order, text, 1, next_order);
    return;
  }
  const CodeSpans code(text);
  std::uint64_t k = 1;
  std::size_t run = 0;  // where the text after the last kept stretch begins
  auto close_run = [&](std::size_t end) {
    const std::string_view piece = text.substr(run, end - run);
    if (!unicode::is_blank(piece) && !is_literal_only(piece)) {
      k = append_chunks(segments, block_id, kind, block_order, piece, k, next_order);
    }
  };
  for (; at != std::string_view::npos; at = next_markdown_break(text, at)) {
    if (code.inside(at)) {
      ++at;
      continue;
    }
    if (text[at] == '<') {
      const std::size_t tag = html_tag_length(text.substr(at), /*across_lines=*/true);
      if (tag > 0 && tag_has_attributes(text.substr(at, tag))) {
        close_run(at);
        run = at + tag;
      }
      at += std::max<std::size_t>(tag, 1);
      continue;
    }
    if (text[at] == '\\') {
      const std::size_t slashes = std::min(text.find_first_not_of('\\', at), text.size()) - at;
      at += slashes;
      // An odd run of backslashes before a line feed ends with a line break.
      if (slashes % 2 == 1 && at < text.size() && text[at] == '\n') {
        close_run(at - 1);
        run = at;
      }
      continue;
    }
    // Two spaces before a line feed: a line break too.
    if (at >= 2 && text[at - 1] == ' ' && text[at - 2] == ' ') {
      close_run(at);
      run = at;
    }
    ++at;
  }
  close_run(text.size());
  if (k == 1) append_whole_segment(segments, block_id, kind, block_order, text, 1, next_order);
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
