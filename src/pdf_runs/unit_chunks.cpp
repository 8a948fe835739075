/*
 * Cuts unit texts into chunks small enough for one model request and later rebuilds each unit from
 * the translated chunks. Preparation splits a source at placeholders, sets aside runs with hardly
 * any letters, and packs the rest by sentence, then by word, under a cost estimate. The chunks of
 * all units share one running number, and each unit keeps a list of pieces that refer to those
 * numbers. Assembly walks that list, so the translations must come back in one vector indexed the
 * same way.
 */
#include "pdf_runs/unit_chunks.h"

#include <clocale>
#include <cmath>
#include <cwctype>
#include <limits>

#include <fmt/format.h>

#include "platform/try.h"
#include "platform/unicode.h"

namespace velmora::pdf_runs {
namespace {

// Calls `f(c, begin, end)` for every scalar of `text`, with its byte range.
template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    unicode::Decoded d = unicode::decode_next(text, pos);
    // Moves on by at least one byte, so that a decoder result of length zero cannot stall the
    // loop.
    std::size_t next = pos + std::max<std::size_t>(d.length, 1);
    f(d.scalar, pos, next);
    pos = next;
  }
}

// Unicode letters, from the C library's UTF-8 classification.
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Built once and kept for the life of the process. Naming the locale here makes the answer
  // independent of the one the program has set.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;  // without the tables, count it as a letter
  return ::iswalpha_l(static_cast<wint_t>(c), utf8) != 0;
}

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// The string is copied out while the temporary that the trimmed view points into is still alive.
std::string collapsed_trimmed(std::string_view text) { return std::string(unicode::trim(collapse_whitespace(text))); }

// Splits at white space and joins the words with single spaces.
std::string fold_spaces(std::string_view text) {
  std::string out;
  std::size_t word_start = std::string::npos;
  auto flush = [&](std::size_t end) {
    // No open word means the text starts with white space or has several in a row; nothing is
    // added, so leading and repeated spaces vanish.
    if (word_start == std::string::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start, end - word_start));
    word_start = std::string::npos;
  };
  for_each_scalar(text, [&](char32_t c, std::size_t begin, std::size_t) {
    if (unicode::is_white_space(c)) {
      flush(begin);
    } else if (word_start == std::string::npos) {
      word_start = begin;
    }
  });
  // The last word has no white space after it to close it.
  flush(text.size());
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  // The views below point into this string, so it has to outlive the loop.
  std::string folded = fold_spaces(text);
  std::string_view rest(folded);
  while (!rest.empty()) {
    auto space = rest.find(' ');
    words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return words;
}

// Packs `parts` in order with one space between them, up to `target` per group.
std::vector<std::string> pack(const std::vector<std::string>& parts, std::uint64_t target) {
  std::vector<std::string> packed;
  std::string current;
  auto emit = [&] {
    // Skips the empty group that exists before the first part, or when the very first part is
    // already over the target.
    std::string_view t = unicode::trim(current);
    if (!t.empty()) packed.emplace_back(t);
  };
  for (const std::string& part : parts) {
    // The joined text is measured as a whole, because chunk_cost adds its base of 12 once per
    // text; summing the costs of the parts would count it again for each.
    std::string candidate = current.empty() ? part : current + " " + part;
    if (chunk_cost(candidate) > target) {
      emit();
      // A part is never divided here, so a group over the target is always a single part.
      current = part;
    } else {
      current = std::move(candidate);
    }
  }
  emit();
  return packed;
}

// Cuts after each sentence mark and keeps the mark with its sentence.
std::vector<std::string> sentences_of(std::string_view t) {
  std::vector<std::string> sentences;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    std::string_view s = unicode::trim(t.substr(start, end - start));
    if (!s.empty()) sentences.emplace_back(s);
    start = end;
  };
  std::size_t pos = 0;
  while (pos < t.size()) {
    unicode::Decoded d = unicode::decode_next(t, pos);
    std::size_t next = pos + std::max<std::size_t>(d.length, 1);
    char32_t c = d.scalar;
    bool end = false;
    if (c == U'!' || c == U'.' || c == U';' || c == U'?') {
      // An ASCII mark ends a sentence only before white space or at the end of the text, so "3.14"
      // stays whole. The bounds test must come first, as there is nothing to decode past the end.
      end = next >= t.size() || unicode::is_white_space(unicode::decode_next(t, next).scalar);
    } else if (c == U'\uFF01' || c == U'\uFF1B' || c == U'\uFF1F' || c == U'\u3002') {
      // The full-width marks end a sentence at once, since Chinese and Japanese text usually has
      // no space after them.
      end = true;
    }
    if (end) take(next);
    pos = next;
  }
  take(t.size());
  // Reached for blank input only; the result then still has one entry.
  if (sentences.empty()) sentences.emplace_back(t);
  return sentences;
}

// One stretch of a unit's source; the flag tells a marker to be copied from text to be worked on.
struct Segment {
  bool placeholder;
  std::string text;
};

// Runs of text and "{v<digits>}" placeholders, in text order.
std::vector<Segment> split_placeholders(std::string_view text) {
  std::vector<Segment> out;
  std::string run;
  std::size_t i = 0;
  while (i < text.size()) {
    // For "{v12}" the scan below starts at the "1" and stops at the "}", and all five bytes become
    // one segment. "{v}" and "{vx}" fail the test after it and are copied as ordinary text. Going
    // byte by byte is sound because "{" cannot occur inside a multi-byte UTF-8 character.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 1] == 'v') {
      std::size_t j = i + 2;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j > i + 2 && j < text.size() && text[j] == '}') {
        if (!run.empty()) out.push_back({false, std::move(run)});
        // A moved-from string has no specified content, so it is cleared before it collects the
        // next run.
        run.clear();
        out.push_back({true, std::string(text.substr(i, j + 1 - i))});
        i = j + 1;
        continue;
      }
    }
    run += text[i];
    ++i;
  }
  // Empty input gives one empty text segment.
  if (!run.empty() || out.empty()) out.push_back({false, std::move(run)});
  return out;
}

// Pieces at numbered reference markers "[n]" when two consecutive numbers stand 40 bytes apart.
std::vector<std::string> split_at_reference_markers(const std::string& r2) {
  // Where a "[n]" begins, and its number, which is absent when it does not fit in 32 bits.
  struct Marker {
    std::size_t start;
    std::optional<std::uint32_t> number;
  };
  std::vector<Marker> markers;
  std::size_t i = 0;
  while (i < r2.size()) {
    if (r2[i] == '[') {
      std::size_t j = i + 1;
      while (j < r2.size() && r2[j] >= '0' && r2[j] <= '9') ++j;
      if (j > i + 1 && j < r2.size() && r2[j] == ']') {
        std::optional<std::uint32_t> number;
        std::uint64_t value = 0;
        bool fits = true;
        for (std::size_t k = i + 1; k < j && fits; ++k) {
          value = value * 10 + static_cast<std::uint64_t>(r2[k] - '0');
          // Testing after every digit stops the loop long before the 64-bit value could overflow,
          // however many digits there are.
          fits = value <= std::numeric_limits<std::uint32_t>::max();
        }
        if (fits) number = static_cast<std::uint32_t>(value);
        markers.push_back({i, number});
        i = j + 1;
        continue;
      }
    }
    ++i;
  }
  std::vector<Marker> valid;
  for (const Marker& m : markers) {
    if (m.number) valid.push_back(m);
  }
  bool qualifies = false;
  for (std::size_t k = 1; k < valid.size() && !qualifies; ++k) {
    // The first test keeps the + 1 from wrapping to 0. The distance runs from "[" to "[": with
    // "[1]" at byte 0, a "[2]" at byte 40 qualifies and one at byte 39 does not.
    qualifies = *valid[k - 1].number != std::numeric_limits<std::uint32_t>::max() &&
                *valid[k].number == *valid[k - 1].number + 1 && valid[k].start >= valid[k - 1].start + 40;
  }
  // One qualifying pair is enough, and the text is then cut at every marker with a valid number,
  // including those that stand closer or out of sequence.
  if (valid.size() < 2 || !qualifies) return {r2};
  std::vector<std::string> pieces;
  // Text ahead of the first marker, empty when the marker opens the text; the caller skips blank
  // pieces.
  pieces.push_back(r2.substr(0, valid.front().start));
  for (std::size_t k = 0; k < valid.size(); ++k) {
    std::size_t end = k + 1 < valid.size() ? valid[k + 1].start : r2.size();
    pieces.push_back(r2.substr(valid[k].start, end - valid[k].start));
  }
  return pieces;
}

// Tests the last character and not the last byte, so white space of several bytes is recognised
// too.
bool ends_in_white_space(const std::string& o) {
  if (o.empty()) return false;
  // Find the start of the last scalar.
  std::size_t pos = o.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(o[pos]) & 0xC0) == 0x80) --pos;
  return unicode::is_white_space(unicode::decode_next(o, pos).scalar);
}

// A line-end hyphen inside a word ("transla- tion"): a letter before the "-", a letter after its
// space. Anything else is a mark of its own and stays: "--", "a - b", "-- x", "C++ - y".
bool joins_a_broken_word(std::string_view text, std::size_t hyphen) {
  // There must be a byte on each side for the decoder to read: one before the hyphen and one after
  // the space.
  if (hyphen == 0 || hyphen + 2 >= text.size()) return false;
  std::size_t before = hyphen - 1;
  while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
  const unicode::Decoded b = unicode::decode_next(text, before);
  const unicode::Decoded a = unicode::decode_next(text, hyphen + 2);
  return b.valid && a.valid && is_alphabetic(b.scalar) && is_alphabetic(a.scalar);
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string dropped;
  dropped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && i + 1 < text.size() && text[i + 1] == ' ' && joins_a_broken_word(text, i)) {
      // Steps onto the space, and the loop's own increment then steps past it, so both bytes go
      // and "transla- tion" becomes "translation".
      ++i;
      continue;
    }
    dropped += text[i];
  }
  return fold_spaces(dropped);
}

// Estimates size without a tokenizer. "Hello, world." has ten letters (2.5), two marks (0.7) and a
// space (0.1), which with the base of 12 makes 15.3 and is returned as 16. Sixty Chinese
// characters cost 72, exactly the chat target.
std::uint64_t chunk_cost(std::string_view text) {
  float sum = 12.0f;
  for_each_scalar(text, [&](char32_t c, std::size_t, std::size_t) {
    float weight;
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20) {
      weight = 0.1f;
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      weight = 0.25f;
    } else if (c < 0x80) {
      weight = 0.35f;
    } else {
      weight = 1.0f;
    }
    sum = static_cast<float>(sum + weight);
  });
  float up = std::ceil(sum);
  // The two tests bound the value before the cast, because converting a float outside the range of
  // the integer type is undefined.
  if (!(up > 0.0f)) return 0;
  if (up >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

// Both limits matter: text up to max stays in one piece, and only text above it is packed towards
// the smaller target. Under 72/88 a text of cost 80 is left whole.
std::vector<std::string> chunk_unit_text(std::string_view text, std::uint64_t target, std::uint64_t max) {
  std::string t = collapsed_trimmed(text);
  if (t.empty() || chunk_cost(t) <= max) return {t};
  std::vector<std::string> out;
  for (const std::string& chunk : pack(sentences_of(t), target)) {
    // Only a single long sentence can still be over max at this point, and it is divided by words.
    for (std::string& piece : split_chunk_at_whitespace(chunk, target, max)) {
      if (!unicode::is_blank(piece)) out.push_back(std::move(piece));
    }
  }
  return out;
}

// Words are never cut, so one very long word, or text written without spaces, can come out above
// max.
std::vector<std::string> split_chunk_at_whitespace(std::string_view chunk, std::uint64_t target, std::uint64_t max) {
  if (chunk_cost(chunk) <= max) return {std::string(chunk)};
  return pack(words_of(chunk), target);
}

// Works through each unit's segments in order. "Speed {v3} 12.5 %" gives a piece pointing at a new
// chunk "Speed", the placeholder, and "12.5 %" as verbatim text.
PreparedUnitChunks prepare_unit_chunks(const std::vector<UnitText>& units, bool chat_mode) {
  PreparedUnitChunks prepared;
  for (const auto& [unit_id, source] : units) {
    std::vector<UnitPiece> pieces;
    for (Segment& segment : split_placeholders(source)) {
      if (segment.placeholder) {
        pieces.emplace_back(PlaceholderPiece{std::move(segment.text)});
        continue;
      }
      std::string r = collapsed_trimmed(segment.text);
      if (r.empty()) continue;
      std::size_t letters = 0;
      bool ascii_only = true;
      for_each_scalar(r, [&](char32_t c, std::size_t, std::size_t) {
        if (c >= 0x80) ascii_only = false;
        if (is_alphabetic(c)) ++letters;
      });
      // One or two letters in pure ASCII, as in "5 cm", are kept as they are. A short run with any
      // other character goes to the model, since two Chinese characters can be a whole word.
      if (letters == 0 || (letters <= 2 && ascii_only)) {
        pieces.emplace_back(VerbatimPiece{std::move(r)});
        continue;
      }
      std::vector<std::string> texts;
      if (chat_mode) {
        texts = chunk_unit_text(r, kChatChunkLimits.target, kChatChunkLimits.max);
      } else {
        for (const std::string& piece : split_at_reference_markers(collapse_whitespace(r))) {
          std::string_view trimmed = unicode::trim(piece);
          if (trimmed.empty()) continue;
          for (std::string& t : chunk_unit_text(trimmed, kBatchChunkLimits.target, kBatchChunkLimits.max)) {
            texts.push_back(std::move(t));
          }
        }
      }
      TranslatePiece translate;
      for (std::string& t : texts) {
        if (unicode::is_blank(t)) continue;
        // The size before the push is the position the chunk is about to take, so index and
        // position agree.
        translate.chunk_indices.push_back(prepared.chunks.size());
        prepared.chunks.push_back(UnitChunk{std::move(t), prepared.chunks.size()});
      }
      if (!translate.chunk_indices.empty()) pieces.emplace_back(std::move(translate));
    }
    // Chunks of an earlier unit with the same id stay in the list, so the numbers already given
    // out remain valid.
    prepared.pieces.insert_or_assign(unit_id, std::move(pieces));
  }
  return prepared;
}

bool is_cjk_language(std::string_view code) {
  std::string c = unicode::ascii_lower(unicode::trim(code));
  if (c == "zh" || c == "ja" || c == "ko") return true;
  // Accepts region forms such as "zh-TW", but not "zh_TW" or "zho".
  return c.size() > 2 && (c.starts_with("zh-") || c.starts_with("ja-") || c.starts_with("ko-"));
}

std::string join_chunk_translations(const std::vector<std::string>& translations, std::string_view target_lang) {
  const bool cjk = is_cjk_language(target_lang);
  std::string out;
  for (const std::string& t : translations) {
    std::string_view trimmed = unicode::trim(t);
    // Blank translations are skipped before the separator is added, so they leave no double space.
    if (trimmed.empty()) continue;
    if (!out.empty() && !cjk) out += ' ';
    out.append(trimmed);
  }
  return out;
}

// Rebuilds one unit by appending its pieces in order. With "Vitesse" as the translation of the
// only chunk, the pieces text, "{v3}" and "12.5 %" become "Vitesse {v3} 12.5 %"; for a Chinese,
// Japanese or Korean target they are joined without added spaces.
std::expected<std::string, std::string> assemble_unit_text(const std::vector<UnitPiece>& pieces,
                                                           const std::vector<std::string>& translations,
                                                           std::string_view target_lang) {
  const bool cjk = is_cjk_language(target_lang);
  std::string o;
  auto space_before = [&] {
    if (!o.empty() && !ends_in_white_space(o)) o += ' ';
  };
  for (const UnitPiece& piece : pieces) {
    if (const auto* translate = std::get_if<TranslatePiece>(&piece)) {
      std::vector<std::string> parts;
      for (std::size_t index : translate->chunk_indices) {
        // An index with no translation fails the whole unit, so that no text is dropped silently.
        if (index >= translations.size()) return std::unexpected(fmt::format("missing translated chunk {}", index));
        parts.push_back(translations[index]);
      }
      std::string j(unicode::trim(join_chunk_translations(parts, target_lang)));
      if (j.empty()) continue;
      if (!cjk) space_before();
      o += j;
    } else if (const auto* placeholder = std::get_if<PlaceholderPiece>(&piece)) {
      if (cjk) {
        o += placeholder->text;
      } else {
        space_before();
        o += placeholder->text;
        o += ' ';
      }
    } else {
      std::string_view v = unicode::trim(std::get<VerbatimPiece>(piece).text);
      if (v.empty()) continue;
      if (!cjk && !is_ascii_punctuation(v.front())) space_before();
      o.append(v);
    }
  }
  // Inner spacing is left alone here, while the other languages get a full fold, which also
  // removes the space after a final placeholder.
  if (cjk) return std::string(unicode::trim(o));
  return fold_spaces(o);
}

std::expected<std::vector<TranslatedUnit>, std::string> assemble_unit_translations(
    const std::vector<UnitText>& units, const PreparedUnitChunks& prepared,
    const std::vector<std::string>& translations, std::string_view target_lang) {
  std::vector<TranslatedUnit> out;
  out.reserve(units.size());
  // Walks the input and not the map, whose order is by id. Two units that share an id both get the
  // text of the later one.
  for (const auto& [unit_id, source] : units) {
    auto it = prepared.pieces.find(unit_id);
    if (it == prepared.pieces.end()) return std::unexpected("missing prepared chunks for unit " + unit_id);
    VELMORA_TRY_ASSIGN(std::string text, assemble_unit_text(it->second, translations, target_lang));
    out.push_back(TranslatedUnit{unit_id, std::move(text)});
  }
  return out;
}

}  // namespace velmora::pdf_runs
