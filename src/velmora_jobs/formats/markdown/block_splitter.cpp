#include "velmora_jobs/formats/markdown/block_splitter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/huge_pages.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/sent_text.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/segmenter/segmenter.h"

namespace velmora::jobs {

namespace {

using StyleMembers = std::vector<std::pair<std::string_view, std::string_view>>;

// A style object of string members; the same style is made once and shared by every block
// that has it. Members with an empty value are left out.
// Per thread: a memo of values that never change, which no app's data depends on.
json::SharedValue make_style(const StyleMembers& members) {
  thread_local std::map<std::string, json::SharedValue, std::less<>> made;
  thread_local std::string key;
  key.clear();
  for (const auto& [name, value] : members) {
    if (value.empty()) continue;
    key.append(name).push_back('\0');
    key.append(value).push_back('\0');
  }
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  if (made.size() >= 4096) made.clear();  // footnote labels and underlines vary without bound
  json::Object object;
  for (const auto& [name, value] : members) {
    if (!value.empty()) object.emplace(std::string(name), json::Value(std::string(value)));
  }
  return made.emplace(key, json::SharedValue(json::Value(std::move(object)))).first->second;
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
  std::size_t lines() const { return lines_; }
  std::string_view text() const { return text_; }
  void clear() {
    text_.clear();
    lines_ = 0;
  }

 private:
  std::string text_;
  std::size_t lines_ = 0;
};

bool is_ascii_space(char c) { return c == ' ' || c == '\t'; }

// Leading spaces and tabs: the columns they fill (a tab to the next multiple of four) and
// the bytes they take.
struct Indent {
  std::size_t columns = 0;
  std::size_t bytes = 0;
};

// Columns count from `start`, the column where `s` begins on its line: a tab reaches the next
// multiple of four of the line, not of `s`.
std::size_t next_column(char c, std::size_t column) { return c == '\t' ? (column / 4 + 1) * 4 : column + 1; }

Indent indent_of(std::string_view s, std::size_t start = 0) {
  Indent in;
  std::size_t column = start;
  while (in.bytes < s.size() && is_ascii_space(s[in.bytes])) {
    column = next_column(s[in.bytes], column);
    ++in.bytes;
  }
  in.columns = column - start;
  return in;
}

// The same, reading no further than `limit` columns.
Indent indent_up_to(std::string_view s, std::size_t limit, std::size_t start = 0) {
  Indent in;
  std::size_t column = start;
  while (column - start < limit && in.bytes < s.size() && is_ascii_space(s[in.bytes])) {
    column = next_column(s[in.bytes], column);
    ++in.bytes;
  }
  in.columns = column - start;
  return in;
}

std::size_t skip_spaces_at(std::string_view s, std::size_t pos) {
  while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
  return pos;
}

// Spaces and tabs, then at most one line feed and the spaces after it. None when a blank line
// would be crossed.
std::optional<std::size_t> skip_one_line_break(std::string_view s, std::size_t pos) {
  pos = skip_spaces_at(s, pos);
  if (pos < s.size() && s[pos] == '\n') {
    pos = skip_spaces_at(s, pos + 1);
    if (pos < s.size() && s[pos] == '\n') return std::nullopt;
  }
  return pos;
}

// The end of the line at `pos` (past its line feed) when only spaces are left on it.
std::optional<std::size_t> line_end_after(std::string_view s, std::size_t pos) {
  pos = skip_spaces_at(s, pos);
  if (pos == s.size()) return pos;
  if (s[pos] == '\n') return pos + 1;
  return std::nullopt;
}

// One link reference definition at the start of `s` (a paragraph's lines joined with line feeds):
// "[label]:", a destination and an optional title, over one line or several, ending at a line's
// end. Gives the bytes it takes (with its last line feed), or 0. A label starting with "^" is a
// footnote, whose text is prose; the strict title rule keeps prose such as "[Note]: see below" out.
std::size_t link_definition_length(std::string_view s) {
  std::size_t pos = skip_spaces_at(s, 0);
  if (pos > 3 || pos >= s.size() || s[pos] != '[') return 0;
  const std::size_t label_begin = ++pos;
  bool label_text = false;
  for (; pos < s.size() && s[pos] != ']'; ++pos) {
    if (s[pos] == '[' || pos - label_begin > 999) return 0;
    if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
    if (!is_ascii_space(s[pos]) && s[pos] != '\n') label_text = true;
  }
  if (pos >= s.size() || !label_text || s[label_begin] == '^') return 0;
  if (++pos >= s.size() || s[pos] != ':') return 0;
  const std::optional<std::size_t> dest = skip_one_line_break(s, pos + 1);
  if (!dest || *dest >= s.size() || s[*dest] == '\n') return 0;
  pos = *dest;
  if (s[pos] == '<') {
    const std::size_t end = s.find_first_of(">\n", pos + 1);
    if (end == std::string_view::npos || s[end] != '>') return 0;
    pos = end + 1;
  } else {
    int depth = 0;
    const std::size_t begin = pos;
    for (; pos < s.size() && !is_ascii_space(s[pos]) && s[pos] != '\n'; ++pos) {
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c < 0x20 || c == 0x7F) return 0;
      if (s[pos] == '\\' && pos + 1 < s.size()) {
        ++pos;
      } else if (s[pos] == '(') {
        ++depth;
      } else if (s[pos] == ')' && --depth < 0) {
        return 0;
      }
    }
    if (pos == begin || depth != 0) return 0;
  }
  const std::optional<std::size_t> without_title = line_end_after(s, pos);
  // A title, set apart from the destination, may follow on the same line or the next.
  const std::optional<std::size_t> title = skip_one_line_break(s, pos);
  if (title && *title > pos && *title < s.size() && (s[*title] == '"' || s[*title] == '\'' || s[*title] == '(')) {
    const char close = s[*title] == '(' ? ')' : s[*title];
    std::size_t end = *title + 1;
    for (; end < s.size() && s[end] != close; ++end) {
      if (s[end] == '\\' && end + 1 < s.size()) {
        ++end;
        continue;
      }
      if (s[end] == '\n') {
        const std::size_t next = skip_spaces_at(s, end + 1);
        if (next >= s.size() || s[next] == '\n') break;  // no blank line inside a title
      }
      if (close == ')' && s[end] == '(') break;
    }
    if (end < s.size() && s[end] == close) {
      if (const std::optional<std::size_t> after = line_end_after(s, end + 1)) return *after;
    }
  }
  return without_title ? *without_title : 0;
}

// "---", "***" or "___" (three or more of one of them, blanks between allowed, nothing else).
bool is_thematic_break(std::string_view trimmed) {
  if (trimmed.empty() || (trimmed.front() != '-' && trimmed.front() != '*' && trimmed.front() != '_')) return false;
  // Its last character is its first: a line of nested markers ("- - - x") is refused at once.
  if (trimmed.back() != trimmed.front()) return false;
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

// A run of "=" or of "-" alone: under a paragraph it makes the paragraph a heading.
bool is_setext_underline(std::string_view trimmed) {
  return !trimmed.empty() && (trimmed.front() == '=' || trimmed.front() == '-') &&
         trimmed.find_first_not_of(trimmed.front()) == std::string_view::npos;
}

// Lines of two or more "=" or "-" alone.
bool is_drawn_rule(std::string_view text) {
  for (const std::string_view line : split_source_lines(text)) {
    const std::string_view t = unicode::trim(line);
    if (t.size() < 2 || (t.front() != '=' && t.front() != '-') ||
        t.find_first_not_of(t.front()) != std::string_view::npos) {
      return false;
    }
  }
  return !text.empty();
}

// The hashes of an ATX heading line (one to six, then a space), or 0.
std::size_t heading_hashes(std::string_view start_trimmed) {
  std::size_t hashes = start_trimmed.find_first_not_of('#');
  if (hashes == std::string_view::npos) hashes = start_trimmed.size();
  if (hashes < 1 || hashes > 6 || (hashes < start_trimmed.size() && !is_ascii_space(start_trimmed[hashes]))) return 0;
  return hashes;
}

// An ATX heading's text: without its closing hashes (a run of "#" after white space, or alone).
std::string_view heading_text(std::string_view after_hashes) {
  std::string_view t = unicode::trim(after_hashes);
  const std::size_t last = t.find_last_not_of('#');
  const std::size_t kept = last == std::string_view::npos ? 0 : last + 1;
  if (kept < t.size() && (kept == 0 || is_ascii_space(t[kept - 1]))) t = unicode::trim_end(t.substr(0, kept));
  return t;
}

// An opening fence: three or more backticks (no backtick in the info string after them) or
// tildes. Gives the fence character and the run's length.
std::optional<std::pair<char, std::size_t>> fence_open(std::string_view s) {
  if (s.empty() || (s.front() != '`' && s.front() != '~')) return std::nullopt;
  const char c = s.front();
  const std::size_t run = std::min(s.find_first_not_of(c), s.size());
  if (run < 3) return std::nullopt;
  if (c == '`' && s.find('`', run) != std::string_view::npos) return std::nullopt;
  return std::make_pair(c, run);
}

// The length of a footnote definition's label with its colon ("[^1]:") when a space or the
// end follows it, else 0.
std::size_t footnote_label(std::string_view s) {
  if (!s.starts_with("[^")) return 0;
  const std::size_t close = s.find(']');
  if (close == std::string_view::npos || close < 3 ||
      s.substr(2, close - 2).find_first_of(" \t[") != std::string_view::npos) {
    return 0;
  }
  if (close + 1 >= s.size() || s[close + 1] != ':') return 0;
  if (close + 2 < s.size() && !is_ascii_space(s[close + 2])) return 0;
  return close + 2;
}

// A list item's marker and what follows it on its line.
struct ItemMarker {
  std::string_view marker;  // "-", "*", "+", "12." or "3)"
  std::size_t spaces = 0;   // the spaces after the marker, 1 to 4 (more: the text is indented code)
  std::string_view text;    // the rest of the line after those spaces
  std::size_t carry = 0;    // columns of a tab after the marker that the one space did not take
};

std::optional<ItemMarker> item_marker(std::string_view s, std::size_t start = 0) {
  std::size_t marker = 0;
  // A marker ends the line (an empty item) or a space follows it.
  auto ends_marker = [&](std::size_t at) {
    return at == s.size() || is_ascii_space(s[at]) || unicode::is_blank(s.substr(at));
  };
  if (!s.empty() && (s.front() == '-' || s.front() == '*' || s.front() == '+') && ends_marker(1)) {
    marker = 1;
  } else {
    const std::size_t digits = std::min(s.find_first_not_of("0123456789"), s.size());
    if (digits > 9) return std::nullopt;  // "1234567890." is a number, no marker
    if (digits >= 1 && digits < s.size() && s[digits] == '.' && ends_marker(digits + 1)) {
      marker = digits + 1;  // ". text" is prose: a number marks an item
    } else if (digits >= 1 && digits < s.size() && s[digits] == ')' && ends_marker(digits + 1)) {
      marker = digits + 1;
    } else {
      return std::nullopt;
    }
  }
  ItemMarker item{s.substr(0, marker), 1, {}};
  const std::string_view after = s.substr(marker);  // empty, or starts with the space checked above
  const Indent in = indent_of(after, start + marker);
  if (unicode::is_blank(after)) return item;
  if (in.columns > 4) {
    // One column after the marker is the item's; the rest (of a tab too) indents its code.
    item.text = after.substr(1);
    if (after.front() == '\t') item.carry = next_column('\t', start + marker) - (start + marker) - 1;
  } else {
    item.spaces = in.columns;
    item.text = after.substr(in.bytes);
  }
  return item;
}

// A list may interrupt a paragraph only with a bullet, "." or a number 1: a numbered line
// inside a paragraph is a wrapped sentence ending in a year or a count, as CommonMark reads it.
// An empty item cannot either.
bool can_interrupt_paragraph(const ItemMarker& item) {
  return !item.text.empty() && (item.marker.size() < 2 || item.marker == "1." || item.marker == "1)");
}

// How an HTML block ends: at a line holding `end`, or at a blank line when `end` is empty.
struct HtmlStart {
  std::string_view end;
  std::string_view kind;  // "comment" or "html"
  std::size_t opener = 1;  // the bytes of its start, after which `end` is looked for
};

constexpr std::array<std::string_view, 62> kHtmlBlockTags = {
    "address",  "article",    "aside",  "base",    "basefont", "blockquote", "body",     "caption",  "center",
    "col",      "colgroup",   "dd",     "details", "dialog",   "dir",        "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure", "footer",  "form",     "frame",      "frameset", "h1",       "h2",
    "h3",       "h4",         "h5",     "h6",      "head",     "header",     "hr",       "html",     "iframe",
    "legend",   "li",         "link",   "main",    "menu",     "menuitem",   "nav",      "noframes", "ol",
    "optgroup", "option",     "p",      "param",   "search",   "section",    "summary",  "table",    "tbody",
    "td",       "tfoot",      "th",     "thead",   "title",    "tr",         "track",    "ul"};

std::optional<HtmlStart> html_start(std::string_view s, bool paragraph_open) {
  if (!s.starts_with('<')) return std::nullopt;
  if (s.starts_with("<!--")) return HtmlStart{"-->", "comment", 4};
  // Processing instructions, declarations and character data: kept to their ends.
  if (s.starts_with("<?")) return HtmlStart{"?>", "html", 2};
  if (s.starts_with("<![CDATA[")) return HtmlStart{"]]>", "html", 9};
  if (s.size() > 2 && s[1] == '!' && std::isalpha(static_cast<unsigned char>(s[2]))) return HtmlStart{">", "html", 2};
  const bool closing = s.size() > 1 && s[1] == '/';
  const std::size_t name_begin = closing ? 2 : 1;
  std::size_t name_end = name_begin;
  while (name_end < s.size() && (std::isalnum(static_cast<unsigned char>(s[name_end])) || s[name_end] == '-')) {
    ++name_end;
  }
  if (name_end == name_begin || !std::isalpha(static_cast<unsigned char>(s[name_begin]))) return std::nullopt;
  const std::string name = unicode::ascii_lower(s.substr(name_begin, name_end - name_begin));
  const std::string_view after = s.substr(name_end);
  const bool name_ends =
      after.empty() || is_ascii_space(after.front()) || after.starts_with('>') || after.starts_with("/>");
  if (!closing && name_ends) {
    if (name == "script") return HtmlStart{"</script>", "html"};
    if (name == "pre") return HtmlStart{"</pre>", "html"};
    if (name == "style") return HtmlStart{"</style>", "html"};
    if (name == "textarea") return HtmlStart{"</textarea>", "html"};
  }
  if (name_ends && std::find(kHtmlBlockTags.begin(), kHtmlBlockTags.end(), name) != kHtmlBlockTags.end()) {
    return HtmlStart{"", "html"};
  }
  // Any other whole tag alone on its line, which cannot interrupt a paragraph.
  if (!paragraph_open) {
    if (const std::size_t tag = html_tag_length(s, false); tag > 0 && unicode::is_blank(s.substr(tag))) {
      return HtmlStart{"", "html"};
    }
  }
  return std::nullopt;
}

bool contains_no_case(std::string_view line, std::string_view end) {
  if (end.empty()) return false;
  if (line.find(end) != std::string_view::npos) return true;
  return unicode::ascii_lower(line).find(end) != std::string::npos;
}

// A table's delimiter row: cells of dashes with optional colons, as many as the header's.
bool is_delimiter_row(std::string_view trimmed, std::string_view header) {
  if (trimmed.find('-') == std::string_view::npos || trimmed.find_first_not_of("|-: \t") != std::string_view::npos) {
    return false;
  }
  if (trimmed.find('|') == std::string_view::npos && header.find('|') == std::string_view::npos) return false;
  const std::vector<TableCell> cells = table_row_cells(trimmed);
  for (const TableCell& cell : cells) {
    std::string_view c = trimmed.substr(cell.begin, cell.end - cell.begin);
    if (c.starts_with(':')) c.remove_prefix(1);
    if (c.ends_with(':')) c.remove_suffix(1);
    if (c.empty() || c.find_first_not_of('-') != std::string_view::npos) return false;
  }
  return cells.size() == table_row_cells(header).size();
}

struct Container {
  bool quote = false;
  std::size_t width = 0;  // a list item: the columns its content is indented by
};

enum class Leaf { None, Paragraph, Fence, Indented, Html, Table };

// The last list item a line opens, from which a paragraph on that line takes its marks.
struct OpenedItem {
  bool here = false;
  std::size_t opened_after = 0;  // quotes opened after it on the same line
  std::string_view marker;
  std::size_t prefix_size = 0;  // the marks of the containers around it
  std::size_t indent = 0;       // the columns before its marker
  std::size_t spaces = 1;       // the columns between its marker and its text
  // Whether the line's text is the item's own paragraph (no quote opened inside the item).
  bool holds_paragraph() const { return here && opened_after == 0; }
};

bool splitter_over(const ParsedSource& out, std::size_t max_segments) {
  return out.segments.size() > max_segments || out.blocks.size() / 2 > max_segments;
}

class Splitter {
 public:
  // Mostly one block and one segment per line: reserving that much keeps a large document from
  // being moved again and again as the lists grow. A large document's lists are hundreds of
  // megabytes first touched here: huge pages save most of the page faults.
  Splitter(std::string_view prefix, std::size_t line_count, std::size_t max_segments)
      : ids_(prefix), max_segments_(max_segments) {
    const std::size_t room = std::min(line_count, max_segments_ == SIZE_MAX ? SIZE_MAX : max_segments_ + 1);
    huge_pages::reserve(out_.blocks, room);
    huge_pages::reserve(out_.segments, room);
  }

  // More segments than allowed, or blocks beyond twice that (code blocks give none): the rest
  // of the text is not read.
  bool over_limit() const { return splitter_over(out_, max_segments_); }

  void front_matter(std::string_view lines) {
    push_skipped("metadata", lines, make_style({{"markdownKind", "front_matter"}}));
  }

  // One line, in CommonMark's phases: the open containers it continues, the literal block it
  // carries on, the containers it opens, then the leaf it starts or the paragraph it adds to.
  void line(std::string_view raw) {
    if (over_limit()) return;
    std::size_t pos = 0;
    const std::size_t matched = match_open_containers(raw, pos);
    std::string_view rest = raw.substr(pos);
    const bool blank = unicode::is_blank(rest);
    if (matched < stack_.size()) {
      // A lazy line: it carries on the open paragraph without the containers' marks.
      if (leaf_ == Leaf::Paragraph && !blank && !starts_block(rest)) {
        append_paragraph_line(contained_line(rest), raw);
        return;
      }
      close_leaf();
      stack_.resize(matched);
    }
    if (continue_literal_leaf(raw, rest, blank)) return;
    const OpenedItem item = open_new_containers(raw, pos);
    rest = raw.substr(pos);
    if (unicode::is_blank(rest)) {
      blank_line(raw, item.holds_paragraph());
    } else if (rest_indent(rest).columns >= 4) {
      indented_line(raw, rest);
    } else if (!start_leaf(raw, rest)) {
      paragraph_line(raw, rest, item);
    }
  }

  ParsedSource finish() {
    close_leaf();
    return std::move(out_);
  }

 private:
  // Containers the line continues: a quote by its ">", a list item by its indentation (or a
  // blank line). Moves `line_pos` past their marks, sets `prefix_` to them and gives how many match.
  std::size_t match_open_containers(std::string_view raw, std::size_t& line_pos) {
    // A local position: a reference would be reloaded after every write to `prefix_`.
    std::size_t pos = line_pos;
    std::size_t column = 0;
    std::size_t carry = 0;  // columns of a tab read partly: indentation still to come
    std::size_t matched = 0;
    prefix_.clear();
    // Each container reads only the columns it needs: a line deep in nested items costs its
    // depth, not its depth times its indentation.
    const std::size_t text_end = unicode::trim_end(raw).size();
    for (; matched < stack_.size(); ++matched) {
      std::string_view rest = raw.substr(pos);
      if (stack_[matched].quote) {
        Indent in = indent_up_to(rest, 4, column + carry);
        in.columns += carry;
        if (in.columns > 3 || in.bytes >= rest.size() || rest[in.bytes] != '>') break;
        pos += in.bytes + 1;
        column += in.columns + 1;
        carry = 0;
        if (pos < raw.size() && is_ascii_space(raw[pos])) {
          // A tab after ">" gives one column to the mark and the rest to what follows.
          carry = next_column(raw[pos++], column) - column - 1;
          ++column;
        }
        prefix_ += "> ";
      } else {
        if (pos >= text_end) continue;  // a blank line
        const std::size_t width = stack_[matched].width;
        if (carry < width) {
          const Indent in = indent_up_to(rest, width - carry, column + carry);
          if (carry + in.columns < width) break;
          pos += in.bytes;
          carry = carry + in.columns - width;  // a tab may reach past the item's column
        } else {
          carry -= width;
        }
        column += width;
        prefix_.append(width, ' ');
      }
    }
    line_pos = pos;
    column_ = column;
    carry_ = carry;
    return matched;
  }

  // A fence, an HTML block or indented code that is open takes the line as read, until its end.
  // Gives whether the line was taken.
  bool continue_literal_leaf(std::string_view raw, std::string_view rest, bool blank) {
    switch (leaf_) {
      case Leaf::Fence:
        code_.append(raw);
        if (closes_fence(rest)) close_leaf();
        return true;
      case Leaf::Html:
        if (blank && html_end_.empty()) {
          close_leaf();
          return false;
        }
        code_.append(raw);
        if (contains_no_case(rest, html_end_)) close_leaf();
        return true;
      case Leaf::Indented:
        if (blank) {
          pending_blanks_.emplace_back(raw);
          return true;
        }
        if (rest_indent(rest).columns >= 4) {
          for (const std::string& b : pending_blanks_) code_.append(b);
          pending_blanks_.clear();
          code_.append(raw);
          return true;
        }
        close_leaf();
        return false;
      default: return false;
    }
  }

  // Containers that start on this line: quotes and list items, as many as it opens. Moves `line_pos`
  // past their marks and gives the last list item opened.
  OpenedItem open_new_containers(std::string_view raw, std::size_t& line_pos) {
    std::size_t pos = line_pos;
    std::size_t column = column_;
    OpenedItem item;
    while (true) {
      std::string_view r = raw.substr(pos);
      const Indent in = rest_indent(r, column, carry_);
      if (in.columns >= 4) break;
      carry_ = 0;
      std::string_view s = r.substr(in.bytes);
      if (s.starts_with('>')) {
        close_leaf();
        stack_.push_back({true, 0});
        pos += in.bytes + 1;
        column += in.columns + 1;
        if (pos < raw.size() && is_ascii_space(raw[pos])) {
          carry_ = next_column(raw[pos++], column) - column - 1;
          ++column;
        }
        prefix_ += "> ";
        if (item.here) ++item.opened_after;
        continue;
      }
      const std::string_view t = unicode::trim(s);
      if (leaf_ == Leaf::Paragraph && is_setext_underline(t)) break;
      if (is_thematic_break(t)) break;
      const std::optional<ItemMarker> marker = item_marker(s, column + in.columns);
      if (!marker || (leaf_ == Leaf::Paragraph && !can_interrupt_paragraph(*marker))) break;
      close_leaf();
      item = {true, 0, marker->marker, prefix_.size(), in.columns, marker->spaces};
      prefix_.append(in.columns, ' ').append(marker->marker).append(marker->spaces, ' ');
      stack_.push_back({false, in.columns + marker->marker.size() + marker->spaces});
      pos = marker->text.empty() ? raw.size() : static_cast<std::size_t>(marker->text.data() - raw.data());
      column += in.columns + marker->marker.size() + marker->spaces;
      carry_ = marker->carry;
    }
    line_pos = pos;
    column_ = column;
    return item;
  }

  void blank_line(std::string_view raw, bool empty_item) {
    if (empty_item) {
      // An empty item has nothing to send: its line is kept as read.
      push_skipped("metadata", raw, make_style({{"markdownKind", "empty_item"}}));
      return;
    }
    close_leaf();
    push_blank(prefix_);
  }

  // Indented four columns or more: code, or the open paragraph's next line whatever it holds.
  void indented_line(std::string_view raw, std::string_view rest) {
    if (leaf_ == Leaf::Paragraph) {
      append_paragraph_line(stack_.empty() ? raw : contained_line(rest), raw);
      return;
    }
    close_leaf();
    leaf_ = Leaf::Indented;
    code_.append(raw);
  }

  // A block the line starts on its own: a fence, a heading, an underline or a table's delimiter
  // under the open paragraph, a table's next row, a break or HTML. Gives whether it did.
  bool start_leaf(std::string_view raw, std::string_view rest) {
    const std::string_view s = unicode::trim_start(rest);
    const std::string_view t = unicode::trim(rest);
    if (auto fence = fence_open(s)) {
      close_leaf();
      leaf_ = Leaf::Fence;
      fence_ = *fence;
      code_.append(raw);
      return true;
    }
    if (const std::size_t hashes = heading_hashes(s)) {
      close_leaf();
      push("heading", heading_text(s.substr(hashes)),
           make_style({{"marker", s.substr(0, hashes)}, {"prefix", prefix_}}));
      return true;
    }
    if (leaf_ == Leaf::Paragraph && paragraph_type_ != "list_item" && footnote_marker_.empty() &&
        underlines_paragraph(raw, t)) {
      return true;
    }
    if (leaf_ == Leaf::Table) {
      if (!is_thematic_break(t) && !html_start(s, false)) {
        push_table_row(raw, t);
        return true;
      }
      close_leaf();
    }
    if (is_thematic_break(t)) {
      close_leaf();
      push_skipped("metadata", raw, make_style({{"markdownKind", "thematic_break"}}));
      return true;
    }
    if (auto html = html_start(s, leaf_ == Leaf::Paragraph)) {
      close_leaf();
      leaf_ = Leaf::Html;
      html_end_ = html->end;
      html_kind_ = html->kind;
      code_.append(raw);
      if (contains_no_case(s.substr(html->opener), html_end_)) close_leaf();
      return true;
    }
    return false;
  }

  // A setext underline makes the open paragraph a heading; a delimiter row makes its last line a
  // table's header. Gives whether the line was one of them.
  bool underlines_paragraph(std::string_view raw, std::string_view t) {
    if (is_setext_underline(t)) {
      // Definitions before the underline are no heading's text; with nothing after them the
      // underline is a line of its own.
      const std::string_view heading = definitions_ ? push_leading_definitions(paragraph_.text()) : paragraph_.text();
      if (!heading.empty()) {
        push_setext(t, heading);
        return true;
      }
      paragraph_.clear();
      close_leaf();
    }
    const std::string_view text = paragraph_.text();
    const std::size_t last = text.rfind('\n');
    const std::string_view header = last == std::string_view::npos ? text : text.substr(last + 1);
    if (header.find('|') != std::string_view::npos && is_delimiter_row(t, unicode::trim(header))) {
      start_table(raw, last);
      return true;
    }
    return false;
  }

  // Prose: the open paragraph's next line, or the first line of a new one.
  void paragraph_line(std::string_view raw, std::string_view rest, const OpenedItem& item) {
    // A footnote's definition starts one of its own, under a paragraph or another definition.
    if (leaf_ == Leaf::Paragraph && !item.here && footnote_label(unicode::trim_start(rest)) > 0 &&
        (paragraph_type_ == "paragraph" || !footnote_marker_.empty())) {
      close_leaf();
    }
    if (leaf_ == Leaf::Paragraph) {
      append_paragraph_line(stack_.empty() ? raw : contained_line(rest), raw);
      return;
    }
    open_paragraph(raw, rest, item);
  }

  void open_paragraph(std::string_view raw, std::string_view rest, const OpenedItem& item) {
    leaf_ = Leaf::Paragraph;
    paragraph_prefix_ = prefix_;
    paragraph_continuation_ = continuation();
    footnote_marker_ = {};
    const std::string_view t = unicode::trim(rest);
    std::string_view first = stack_.empty() ? raw : t;
    if (item.holds_paragraph()) {
      paragraph_type_ = "list_item";
      item_marker_ = item.marker;
      item_spaces_ = item.spaces;
      paragraph_prefix_.resize(item.prefix_size);
      paragraph_prefix_.append(item.indent, ' ');
      paragraph_continuation_ = continuation(1);
      paragraph_continuation_.append(item.indent, ' ');
      // A task list's box is the item's syntax, not its text: "[x] Done" sends "Done".
      task_box_ = {};
      if (first.size() > 4 && (first.starts_with("[ ]") || first.starts_with("[x]") || first.starts_with("[X]")) &&
          is_ascii_space(first[3])) {
        task_box_ = first.substr(0, 3);
        first = unicode::trim_start(first.substr(3));
      }
    } else {
      paragraph_type_ = !stack_.empty() && stack_.back().quote ? "blockquote" : "paragraph";
      // A footnote's text is prose; its label stays out of the segment, as a list marker does.
      const std::string_view s = unicode::trim_start(rest);
      if (const std::size_t label = footnote_label(s); label > 0 && paragraph_type_ == "paragraph") {
        footnote_marker_ = s.substr(0, label);
        first = unicode::trim(s.substr(label));
      }
    }
    // A paragraph of bare addresses, or opened by "[", keeps its lines as read: at its end it
    // may turn out to be addresses or link definitions, kept as read and not sent.
    const std::string_view opening = unicode::trim(first);
    all_urls_ = footnote_marker_.empty() && is_url_only(opening);
    definitions_ = footnote_marker_.empty() && paragraph_type_ != "list_item" && opening.starts_with('[');
    raw_.clear();
    if (all_urls_ || definitions_) raw_.append(raw);
    paragraph_.append(first);
  }

  std::string_view block_id() { return ids_.id(block_counter_); }

  // What stands before a later line of a block in the open containers (all but the innermost
  // `skip_innermost`): "> " for a quote, the content indentation for a list item.
  std::string continuation(std::size_t skip_innermost = 0) const {
    std::string out;
    for (std::size_t i = 0; i + skip_innermost < stack_.size(); ++i) {
      if (stack_[i].quote) {
        out += "> ";
      } else {
        out.append(stack_[i].width, ' ');
      }
    }
    return out;
  }

  // A later line of a paragraph inside containers, trimmed, but for an indentation of four
  // columns or more: that is what keeps "    > x" or "    - x" from starting a block.
  std::string_view contained_line(std::string_view rest) const {
    return rest_indent(rest).columns >= 4 ? unicode::trim_end(rest) : unicode::trim(rest);
  }

  // Whether a line that does not continue the containers starts a block of its own rather than
  // carrying on the open paragraph lazily.
  bool starts_block(std::string_view rest) const {
    const Indent in = rest_indent(rest);
    if (in.columns >= 4) return false;
    const std::string_view s = rest.substr(in.bytes);
    const std::string_view t = unicode::trim(s);
    if (s.starts_with('>') || fence_open(s) || heading_hashes(s) || is_thematic_break(t)) return true;
    if (item_marker(s)) return true;
    auto html = html_start(s, true);
    return html.has_value();
  }

  bool closes_fence(std::string_view rest) const {
    const Indent in = rest_indent(rest);
    if (in.columns > 3) return false;
    std::string_view s = rest.substr(in.bytes);
    const std::size_t run = std::min(s.find_first_not_of(fence_.first), s.size());
    return run >= fence_.second && unicode::is_blank(s.substr(run));
  }

  void close_leaf() {
    switch (leaf_) {
      case Leaf::None:
      case Leaf::Table: break;
      case Leaf::Paragraph: push_paragraph(); break;
      case Leaf::Fence: push_skipped("code", code_.text(), std::nullopt); break;
      case Leaf::Indented: {
        push_skipped("code", code_.text(), std::nullopt);
        for (std::size_t i = 0; i < pending_blanks_.size(); ++i) push_blank(continuation());
        pending_blanks_.clear();
        break;
      }
      case Leaf::Html: push_skipped("metadata", code_.text(), make_style({{"markdownKind", html_kind_}})); break;
    }
    code_.clear();
    paragraph_.clear();
    raw_.clear();
    all_urls_ = definitions_ = false;
    footnote_marker_ = {};
    leaf_ = Leaf::None;
  }

  // A blank line; inside a quote it keeps the marks of its line (">", "- >"), which the export
  // writes.
  void push_blank(std::string_view marks) {
    const std::string_view kept = unicode::trim_end(marks);
    const bool quoted = kept.find('>') != std::string_view::npos;
    push_skipped("metadata", "", make_style({{"markdownKind", "blank"}, {"prefix", quoted ? kept : ""}}));
  }

  // The paragraph's style: the syntax around it, and the prefixes only where they differ from
  // what its kind implies.
  json::SharedValue paragraph_style() const {
    const std::string_view p = paragraph_prefix_;
    const std::string_view c = paragraph_continuation_;
    if (paragraph_type_ == "blockquote") {
      if (p == "> " && c == "> ") return make_style({{"marker", ">"}});
      return make_style({{"marker", ">"}, {"prefix", p}, {"continuation", c}});
    }
    if (paragraph_type_ == "list_item") {
      // More than one space after the marker sets the column of the item's content.
      const std::string spacing(item_spaces_, ' ');
      StyleMembers members{{"marker", item_marker_}};
      if (p == c && p.find_first_not_of(' ') == std::string_view::npos) {
        members.emplace_back("indent", p);
      } else {
        members.emplace_back("prefix", p);
        members.emplace_back("continuation", c);
      }
      if (item_spaces_ > 1) members.emplace_back("spacing", spacing);
      members.emplace_back("task", task_box_);
      return make_style(members);
    }
    if (!footnote_marker_.empty()) {
      return make_style(
          {{"markdownKind", "footnote"}, {"marker", footnote_marker_}, {"prefix", p}, {"continuation", c}});
    }
    return make_style({{"markdownKind", "paragraph"}, {"prefix", p}, {"continuation", c}});
  }

  void append_paragraph_line(std::string_view text, std::string_view raw) {
    paragraph_.append(text);
    if (!all_urls_ && !definitions_) return;
    all_urls_ = all_urls_ && is_url_only(unicode::trim(text));
    if (all_urls_ || definitions_) {
      raw_.append(raw);
    } else {
      raw_.clear();
    }
  }

  // Definitions that open the open paragraph, each kept as read up to the end of its last line;
  // gives the paragraph's text after them.
  std::string_view push_leading_definitions(std::string_view text) {
    std::vector<std::string_view> raw_lines;
    for (std::string_view r = raw_.text();;) {
      const std::size_t lf = r.find('\n');
      raw_lines.push_back(r.substr(0, lf));
      if (lf == std::string_view::npos) break;
      r.remove_prefix(lf + 1);
    }
    std::size_t line = 0;
    while (const std::size_t length = link_definition_length(text)) {
      std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.begin() + length, '\n'));
      if (length == text.size() && !text.ends_with('\n')) ++lines;
      std::string kept;
      for (std::size_t i = line; i < line + lines && i < raw_lines.size(); ++i) {
        if (i > line) kept += '\n';
        kept.append(raw_lines[i]);
      }
      push_skipped("metadata", kept, make_style({{"markdownKind", "link_definition"}}));
      line += lines;
      text.remove_prefix(length);
      // What follows stands on a later line of the containers.
      paragraph_prefix_ = paragraph_continuation_;
    }
    return text;
  }

  void push_paragraph() {
    if (paragraph_.empty()) return;
    if (all_urls_) {
      push_skipped("metadata", raw_.text(), make_style({{"markdownKind", "url"}}));
      return;
    }
    std::string_view text = paragraph_.text();
    // A line of "=" or "-" under a blank line underlines nothing: a rule drawn as text, not sent.
    if (paragraph_type_ == "paragraph" && footnote_marker_.empty() && paragraph_prefix_.empty() &&
        paragraph_continuation_.empty() && is_drawn_rule(text)) {
      push_skipped("metadata", text, make_style({{"markdownKind", "rule"}}));
      return;
    }
    if (definitions_) {
      text = push_leading_definitions(text);
      if (text.empty()) return;
    }
    push(paragraph_type_, text, paragraph_style());
  }

  // The open paragraph (what follows its definitions) becomes a heading; the underline stays out
  // of its text.
  void push_setext(std::string_view underline, std::string_view paragraph) {
    const std::string text(unicode::trim(paragraph));
    push("heading", text,
         make_style({{"setext", underline}, {"prefix", paragraph_prefix_}, {"continuation", paragraph_continuation_}}));
    paragraph_.clear();
    leaf_ = Leaf::None;
  }

  // The open paragraph's last line is the header row of a table under it.
  void start_table(std::string_view delimiter, std::size_t last_line_feed) {
    const std::string header(last_line_feed == std::string_view::npos ? paragraph_.text()
                                                                      : paragraph_.text().substr(last_line_feed + 1));
    std::string header_prefix = last_line_feed == std::string_view::npos ? paragraph_prefix_ : paragraph_continuation_;
    if (last_line_feed != std::string_view::npos) {
      const std::string before(paragraph_.text().substr(0, last_line_feed));
      paragraph_.clear();
      paragraph_.append(before);
      push_paragraph();
    }
    paragraph_.clear();
    // Kept as read when it sends nothing: with the marks of its containers.
    push_table_cells(unicode::trim(header), header_prefix, header_prefix + header);
    push_skipped("metadata", delimiter, make_style({{"markdownKind", "table_delimiter"}}));
    leaf_ = Leaf::Table;
  }

  void push_table_row(std::string_view raw, std::string_view row) { push_table_cells(row, prefix_, raw); }

  // One block for the row, one segment for each cell that holds text, several for a cell over
  // the segment limit (cut as prose is). A row of empty cells is kept as read.
  void push_table_cells(std::string_view row, std::string_view prefix, std::string_view raw) {
    const std::vector<TableCell> cells = table_row_cells(row);
    const bool any = std::any_of(cells.begin(), cells.end(), [&](const TableCell& c) { return sent_cell(row, c); });
    if (!any) {
      push_skipped("metadata", raw, make_style({{"markdownKind", "table_row"}}));
      return;
    }
    std::string_view id = block_id();
    out_.blocks.push_back(new_block(id, "table_row", row, block_counter_,
                                    make_style({{"markdownKind", "table_row"}, {"prefix", prefix}})));
    std::uint64_t k = 1;
    for (const TableCell& cell : cells) {
      if (!sent_cell(row, cell)) continue;
      k = append_chunks(out_.segments, id, "table_row", block_counter_, row.substr(cell.begin, cell.end - cell.begin),
                        k, segment_counter_);
    }
    ++block_counter_;
  }

  // A heading, paragraph, item or quote of nothing to translate (is_literal_only: code spans,
  // numbers, versions, dates, tags, addresses, badges) keeps its place and its containers but
  // sends no segment.
  void push(std::string_view type, std::string_view text, json::SharedValue style) {
    std::string_view id = block_id();
    out_.blocks.push_back(new_block(id, type, text, block_counter_, std::move(style)));
    if (is_literal_only(text)) {
      out_.blocks.back().status = std::string(kStatusSkipped);
    } else {
      split_markdown_text(out_.segments, id, type, block_counter_, text, segment_counter_);
    }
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
  std::vector<Container> stack_;
  std::string prefix_;  // the containers' marks on the current line, as the export writes them
  std::size_t column_ = 0;  // the column of the line where what follows the containers' marks begins
  std::size_t carry_ = 0;   // the columns of a tab there that the marks did not take

  // The indentation of what follows the containers' marks, counting what is left of a tab.
  static Indent rest_indent(std::string_view rest, std::size_t column, std::size_t carry) {
    Indent in = indent_of(rest, column + carry);
    in.columns += carry;
    return in;
  }
  Indent rest_indent(std::string_view rest) const { return rest_indent(rest, column_, carry_); }
  Leaf leaf_ = Leaf::None;
  // The open paragraph: its lines (top-level ones as read, others trimmed), kind and prefixes.
  LineBuffer paragraph_;
  std::string_view paragraph_type_ = "paragraph";
  std::string_view item_marker_;
  std::size_t item_spaces_ = 1;
  std::string_view task_box_;  // "[ ]" or "[x]" opening a list item's text
  std::string_view footnote_marker_;  // "[^1]:" of a footnote definition
  std::string paragraph_prefix_;
  std::string paragraph_continuation_;
  // The open paragraph's lines as read, while it may be bare addresses or link definitions.
  LineBuffer raw_;
  bool all_urls_ = false;
  bool definitions_ = false;
  // Code and HTML lines, as read.
  LineBuffer code_;
  std::pair<char, std::size_t> fence_{'`', 3};
  std::vector<std::string> pending_blanks_;
  std::string_view html_end_;
  std::string_view html_kind_;
};

// The bytes of front matter at the very start: a "---" line, lines of "key: value" (with their
// indented or "- " continuations and "#" comments), and a closing "---" or "..." line. 0 when
// there is none: a file opened by a rule and prose is prose.
std::size_t front_matter_end(std::string_view text) {
  auto line_at = [&](std::size_t pos) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::make_pair(line, lf == std::string_view::npos ? text.size() : lf + 1);
  };
  auto is_key_line = [](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (char c : line.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != ' ') return false;
    }
    return colon + 1 == line.size() || is_ascii_space(line[colon + 1]);
  };
  auto [first, next] = line_at(0);
  if (unicode::trim_end(first) != "---") return 0;
  bool keys = false;
  while (next < text.size()) {
    auto [line, after] = line_at(next);
    const std::string_view end = unicode::trim_end(line);
    if (end == "---" || end == "...") return keys ? after : 0;
    if (is_key_line(line)) {
      keys = true;
    } else if (!unicode::is_blank(line) && !(keys && (is_ascii_space(line.front()) || line.starts_with("- "))) &&
               !line.starts_with('#')) {
      return 0;
    }
    next = after;
  }
  return 0;
}

// Lines found by memchr, which takes a line in a few steps where a byte count takes each byte.
std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    ++lines;
  }
  return lines;
}

}  // namespace

bool sent_cell(std::string_view row, const TableCell& cell) {
  return cell.end > cell.begin && !is_literal_only(row.substr(cell.begin, cell.end - cell.begin));
}

std::vector<TableCell> table_row_cells(std::string_view row) {
  std::size_t begin = 0;
  std::size_t end = row.size();
  while (begin < end && is_ascii_space(row[begin])) ++begin;
  while (end > begin && is_ascii_space(row[end - 1])) --end;
  if (begin < end && row[begin] == '|') ++begin;
  if (end > begin && row[end - 1] == '|' && (end - 1 == begin || row[end - 2] != '\\')) --end;
  std::vector<TableCell> cells;
  std::size_t start = begin;
  for (std::size_t i = begin; i <= end; ++i) {
    if (i < end && (row[i] != '|' || (i > begin && row[i - 1] == '\\'))) continue;
    std::size_t b = start;
    std::size_t e = i;
    while (b < e && is_ascii_space(row[b])) ++b;
    while (e > b && is_ascii_space(row[e - 1])) --e;
    cells.push_back({b, e});
    start = i + 1;
  }
  return cells;
}

ParsedSource parse_markdown_blocks(std::string_view id_prefix, std::string_view text) {
  return *parse_markdown_blocks_within(id_prefix, text, SIZE_MAX);
}

std::optional<ParsedSource> parse_markdown_blocks_within(std::string_view id_prefix, std::string_view text,
                                                         std::size_t max_segments) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());  // no text
  Splitter splitter(id_prefix, line_count(text), max_segments);
  if (const std::size_t end = front_matter_end(text)) {
    LineBuffer lines;
    for_each_source_line(text.substr(0, end), [&](std::string_view line) { lines.append(line); });
    splitter.front_matter(lines.text());
    text.remove_prefix(end);
  }
  for_each_source_line(text, [&](std::string_view line) { splitter.line(line); });
  ParsedSource out = splitter.finish();
  if (splitter_over(out, max_segments)) return std::nullopt;
  return out;
}

}  // namespace velmora::jobs
