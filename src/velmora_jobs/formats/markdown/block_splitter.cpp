#include "velmora_jobs/formats/markdown/block_splitter.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <string>

#include "platform/huge_pages.h"
#include "platform/unicode.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/segmenter/segmenter.h"

namespace velmora::jobs {

namespace {

// A style with one member; the same style is made once and shared by every block that has it.
json::SharedValue one_key_style(std::string_view key, std::string_view value) {
  thread_local std::map<std::pair<std::string, std::string>, json::SharedValue, std::less<>> made;
  auto wanted = std::make_pair(std::string(key), std::string(value));
  auto it = made.find(wanted);
  if (it != made.end()) return it->second;
  json::Object object;
  object.emplace(std::string(key), json::Value(value));
  return made.emplace(std::move(wanted), json::SharedValue(json::Value(std::move(object)))).first->second;
}

// A list item's style: its marker, and the indentation before the marker when there is one
// (a nested item), so that the export puts the item back at its depth.
json::SharedValue list_item_style(std::string_view indent, std::string_view marker) {
  if (indent.empty()) return one_key_style("marker", marker);
  thread_local std::map<std::pair<std::string, std::string>, json::SharedValue, std::less<>> made;
  auto wanted = std::make_pair(std::string(indent), std::string(marker));
  auto it = made.find(wanted);
  if (it != made.end()) return it->second;
  json::Object object;
  object.emplace("marker", json::Value(marker));
  object.emplace("indent", json::Value(indent));
  return made.emplace(std::move(wanted), json::SharedValue(json::Value(std::move(object)))).first->second;
}

// Lines gathered for one block, joined with line feeds as they come: one buffer reused for
// every block rather than a list of lines joined at the end.
class LineBuffer {
 public:
  void append(std::string_view line) {
    if (lines_++ > 0) text_ += '\n';
    text_ += line;
  }
  bool empty() const { return lines_ == 0; }
  std::string_view text() const { return text_; }
  void clear() {
    text_.clear();
    lines_ = 0;
  }

 private:
  std::string text_;
  std::size_t lines_ = 0;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
      if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return true;
      ++pos;
      continue;
    }
    unicode::Decoded d = unicode::decode_next(text, pos);
    if (d.valid && unicode::is_white_space(d.scalar)) return true;
    pos += d.length;
  }
  return false;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_spaces(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// A link reference definition on one line: "[label]: destination" with an optional title in
// "...", '...' or (...), and nothing else. A label starting with "^" is a footnote, whose text is
// prose to translate. The strict title rule keeps prose such as "[Note]: see below" out.
bool is_link_reference_definition(std::string_view start_trimmed) {
  if (!starts_with(start_trimmed, "[")) return false;
  std::size_t close = 1;
  while (close < start_trimmed.size() && start_trimmed[close] != ']') {
    if (start_trimmed[close] == '[') return false;
    if (start_trimmed[close] == '\\') ++close;  // an escaped character
    ++close;
  }
  if (close >= start_trimmed.size() || close == 1 || start_trimmed[1] == '^') return false;
  if (unicode::trim(start_trimmed.substr(1, close - 1)).empty()) return false;
  std::string_view rest = start_trimmed.substr(close + 1);
  if (!starts_with(rest, ":")) return false;
  rest = skip_spaces(rest.substr(1));
  if (rest.empty()) return false;
  if (rest.front() == '<') {
    std::size_t end = rest.find('>');
    if (end == std::string_view::npos) return false;
    rest = rest.substr(end + 1);
  } else {
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    rest = rest.substr(end);
  }
  std::string_view after = skip_spaces(rest);
  if (after.empty()) return true;
  if (after.size() == rest.size()) return false;  // the title must be set apart from the destination
  const char open = after.front();
  const char closing = open == '(' ? ')' : open;
  if (open != '"' && open != '\'' && open != '(') return false;
  std::string_view title = unicode::trim(after);
  return title.size() >= 2 && title.back() == closing && title.substr(1, title.size() - 2).find(closing) == std::string_view::npos;
}

// "---", "***" or "___" (three or more of one of them, blanks between allowed, nothing else).
bool is_thematic_break(std::string_view trimmed) {
  if (trimmed.empty() || (trimmed.front() != '-' && trimmed.front() != '*' && trimmed.front() != '_')) return false;
  std::size_t count = 0;
  for (char c : trimmed) {
    if (c == trimmed.front()) {
      ++count;
    } else if (!is_ascii_space(c)) {
      return false;
    }
  }
  return count >= 3;
}

// A list item line: the bullet or number with its full stop, and the item's text after it.
struct ListItemLine {
  std::string_view marker;
  std::string_view text;
};

std::optional<ListItemLine> list_item_line(std::string_view start_trimmed) {
  if (start_trimmed.size() >= 2 && (starts_with(start_trimmed, "- ") || starts_with(start_trimmed, "* ") ||
                                    starts_with(start_trimmed, "+ "))) {
    return ListItemLine{start_trimmed.substr(0, 1), unicode::trim(start_trimmed.substr(2))};
  }
  if (std::size_t stop = start_trimmed.find(". "); stop != std::string_view::npos &&
                                                   start_trimmed.substr(0, stop).find_first_not_of("0123456789") ==
                                                       std::string_view::npos) {
    return ListItemLine{start_trimmed.substr(0, stop + 1), unicode::trim(start_trimmed.substr(stop + 2))};
  }
  return std::nullopt;
}

bool splitter_over(const ParsedSource& out, std::size_t max_segments) {
  return out.segments.size() > max_segments || out.blocks.size() / 2 > max_segments;
}

class Splitter {
 public:
  // At most one block and (segments aside from over-long ones) one segment per line: reserving
  // that much keeps a large document from being moved again and again as the lists grow. A
  // large document's lists are hundreds of megabytes first touched here: huge pages save most
  // of the page faults.
  Splitter(std::string_view prefix, std::size_t line_count, std::size_t max_segments)
      : ids_(prefix), max_segments_(max_segments) {
    const std::size_t room = std::min(line_count, max_segments_ == SIZE_MAX ? SIZE_MAX : max_segments_ + 1);
    huge_pages::reserve(out_.blocks, room);
    huge_pages::reserve(out_.segments, room);
  }

  // More segments than allowed, or blocks beyond twice that (code blocks give none): the rest
  // of the text is not read.
  bool over_limit() const { return splitter_over(out_, max_segments_); }

  void line(std::string_view line) {
    if (over_limit()) return;
    std::string_view trimmed = unicode::trim(line);
    std::string_view start_trimmed = unicode::trim_start(line);

    // An HTML comment runs from "<!--" to the line that holds "-->", whatever lies between.
    if (inside_comment_) {
      comment_lines_.append(line);
      if (line.find("-->") != std::string_view::npos) close_comment();
      return;
    }
    if (!inside_code_ && starts_with(trimmed, "<!--")) {
      flush();
      comment_lines_.append(line);
      if (trimmed.find("-->", 4) != std::string_view::npos) {
        close_comment();
      } else {
        inside_comment_ = true;
      }
      return;
    }
    if (trimmed.size() >= 3 && (starts_with(trimmed, "```") || starts_with(trimmed, "~~~"))) {
      flush();
      code_lines_.append(line);
      if (inside_code_) {
        push_skipped("code", code_lines_.text(), std::nullopt);
        code_lines_.clear();
      }
      inside_code_ = !inside_code_;
      return;
    }
    if (inside_code_) {
      code_lines_.append(line);
      return;
    }
    if (trimmed.empty()) {
      flush();
      push_skipped("metadata", "", one_key_style("markdownKind", "blank"));
      return;
    }
    if (std::size_t hashes = start_trimmed.find_first_not_of('#');
        hashes >= 1 && hashes <= 6 && hashes != std::string_view::npos && start_trimmed[hashes] == ' ') {
      flush();
      push("heading", unicode::trim(start_trimmed.substr(hashes)),
           one_key_style("marker", start_trimmed.substr(0, hashes)));
      return;
    }
    // Under a paragraph line "---" underlines a heading, which stays paragraph text.
    if (is_thematic_break(trimmed) && (paragraph_.empty() || trimmed.find_first_not_of('-') != std::string_view::npos)) {
      flush();
      push_skipped("metadata", line, one_key_style("markdownKind", "thematic_break"));
      return;
    }
    const std::size_t indent = line.size() - start_trimmed.size();
    if (auto item = list_item_line(start_trimmed); item && !continues_paragraph(*item, indent)) {
      flush();
      item_style_ = list_item_style(line.substr(0, indent), item->marker);
      item_content_column_ = indent + item->marker.size() + 1;
      item_.append(item->text);
      // An empty item holds no paragraph that a next line could continue.
      if (item->text.empty()) flush();
      return;
    }
    if (starts_with(start_trimmed, ">")) {
      flush();
      push("blockquote", unicode::trim(start_trimmed.substr(1)), one_key_style("marker", ">"));
      return;
    }
    if ((starts_with(trimmed, "http://") || starts_with(trimmed, "https://")) && !has_white_space(trimmed)) {
      flush();
      push_skipped("metadata", line, one_key_style("markdownKind", "url"));
      return;
    }
    // Translated, a definition no longer defines its link (and its label no longer matches).
    if (is_link_reference_definition(start_trimmed)) {
      flush();
      push_skipped("metadata", line, one_key_style("markdownKind", "link_definition"));
      return;
    }
    // A wrapped line belongs to the open item, indented or not (a lazy continuation).
    if (!item_.empty()) {
      item_.append(trimmed);
      return;
    }
    paragraph_.append(line);
  }

  ParsedSource finish() {
    if (inside_comment_) close_comment();
    if (inside_code_ && !code_lines_.empty()) {
      push_skipped("code", code_lines_.text(), std::nullopt);
      code_lines_.clear();
    }
    flush();
    return std::move(out_);
  }

 private:
  std::string_view block_id() { return ids_.id(block_counter_); }

  void close_comment() {
    push_skipped("metadata", comment_lines_.text(), one_key_style("markdownKind", "comment"));
    comment_lines_.clear();
    inside_comment_ = false;
  }

  // A numbered line other than "1." inside a paragraph (an item's own text included, when the
  // line stands within the item) is a wrapped sentence ending in a year or a count, not a new
  // list, as CommonMark reads it. At the item's own depth it is the next item.
  bool continues_paragraph(const ListItemLine& item, std::size_t indent) const {
    if (item.marker.size() < 2 || item.marker == "1.") return false;
    return !paragraph_.empty() || (!item_.empty() && indent >= item_content_column_);
  }

  void flush() {
    if (!item_.empty()) {
      push("list_item", item_.text(), std::move(item_style_));
      item_.clear();
    }
    if (paragraph_.empty()) return;
    push("paragraph", paragraph_.text(), one_key_style("markdownKind", "paragraph"));
    paragraph_.clear();
  }

  void push(std::string_view type, std::string_view text, json::SharedValue style) {
    std::string_view id = block_id();
    out_.blocks.push_back(new_block(id, type, text, block_counter_, std::move(style)));
    split_long_text(out_.segments, id, type, block_counter_, text, segment_counter_);
    ++block_counter_;
  }

  void push_skipped(std::string_view type, std::string_view text, std::optional<json::SharedValue> style) {
    VelmoraBlock block = new_block(block_id(), type, text, block_counter_, std::move(style));
    block.status = std::string(kStatusSkipped);
    block.should_translate = false;
    out_.blocks.push_back(std::move(block));
    ++block_counter_;
  }

  BlockIdBuffer ids_;
  std::size_t max_segments_;
  ParsedSource out_;
  std::uint64_t block_counter_ = 1;
  std::uint64_t segment_counter_ = 1;
  LineBuffer paragraph_;
  // The open list item: its text so far (first line and wrapped lines, each trimmed) and style.
  LineBuffer item_;
  json::SharedValue item_style_;
  std::size_t item_content_column_ = 0;
  LineBuffer code_lines_;
  bool inside_code_ = false;
  LineBuffer comment_lines_;
  bool inside_comment_ = false;
};

}  // namespace

ParsedSource parse_markdown_blocks(std::string_view id_prefix, std::string_view text) {
  return *parse_markdown_blocks_within(id_prefix, text, SIZE_MAX);
}

std::optional<ParsedSource> parse_markdown_blocks_within(std::string_view id_prefix, std::string_view text,
                                                         std::size_t max_segments) {
  Splitter splitter(id_prefix, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                    max_segments);
  for_each_source_line(text, [&](std::string_view line) { splitter.line(line); });
  ParsedSource out = splitter.finish();
  if (splitter_over(out, max_segments)) return std::nullopt;
  return out;
}

}  // namespace velmora::jobs
