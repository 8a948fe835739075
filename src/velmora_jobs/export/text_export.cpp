#include "velmora_jobs/export/text_export.h"

#include <algorithm>

#include "platform/replace_file.h"
#include "platform/try.h"
#include "platform/unicode.h"
#include "velmora_jobs/export/export_target.h"
#include "velmora_jobs/formats/markdown/block_splitter.h"
#include "velmora_jobs/formats/source_format.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/store/job_creation.h"
#include "velmora_jobs/store/job_summaries.h"
#include "velmora_jobs/store/job_opening.h"
#include "velmora_jobs/store/job_paths.h"
#include "velmora_jobs/store/path_locks.h"
#include "velmora_jobs/store/atomic_json.h"
#include "velmora_jobs/store/record_files.h"
#include "velmora_jobs/store/translation_files.h"

namespace velmora::jobs {

namespace fs = std::filesystem;

namespace {

bool is_finished(std::string_view status) { return status == kStatusDone || status == kStatusEdited; }

bool belongs_to(const std::optional<std::string>& file_id, std::string_view id) {
  return (file_id ? std::string_view(*file_id) : kDefaultFileId) == id;
}

// Chinese, Japanese and Korean (any case) join without a space where a cut's white space is unknown.
bool joins_without_space(std::string_view target_lang) {
  std::string lang = unicode::ascii_lower(target_lang);
  if (lang.size() < 2) return false;
  std::string_view head = std::string_view(lang).substr(0, 2);
  return head == "zh" || head == "ja" || head == "ko";
}

std::string_view strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Replaces the checked target with the text (no byte-order mark) through a temporary sibling,
// so a failed export never leaves an existing file cut short; a link there is replaced itself.
std::expected<void, std::string> write_export_file(const fs::path& jobs_dir, std::string_view target_text,
                                                   std::string_view text, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(ExportTarget target, prepare_export_target(target_text, jobs_dir));
  ExportInProgress noted(jobs_dir, target, env.env());
  auto written = env.env().replace_file(target.path, text, replace_options_for(target));
  if (!written) return std::unexpected("无法写入导出文件: " + export_failure_cause(written.error()));
  return {};
}

std::vector<VelmoraBlock> blocks_of(const VelmoraDocument& document, std::string_view file_id) {
  std::vector<VelmoraBlock> out;
  for (const VelmoraBlock& b : document.blocks) {
    if (belongs_to(b.file_id, file_id)) out.push_back(b);
  }
  return out;
}

template <class Check>
std::expected<void, std::string> check_exportable(std::span<const Check> segments, auto&& counted,
                                                  std::string_view none, std::string_view unfinished,
                                                  std::string_view empty) {
  std::vector<const Check*> e;
  for (const Check& s : segments) {
    if (counted(s)) e.push_back(&s);
  }
  if (e.empty()) return std::unexpected(std::string(none));
  if (std::any_of(e.begin(), e.end(), [](const Check* s) { return !is_finished(s->status); })) {
    return std::unexpected(std::string(unfinished));
  }
  if (std::any_of(e.begin(), e.end(),
                  [](const Check* s) { return !s->translated_text || unicode::is_blank(*s->translated_text); })) {
    return std::unexpected(std::string(empty));
  }
  return {};
}

// The file's text as the job cached it at import, or none: under "sources/" at its relative
// path for a job of several files, else "source.md" or "source.txt" in the job folder (one
// imported file), or its relative path there (a folder of one file). Whether it still holds the
// file's blocks (text editing replaces them, not the cache) is for the layout to find.
std::string cached_source_text(const fs::path& job_dir, const VelmoraDocument& document,
                               const VelmoraSourceFile& file) {
  std::vector<fs::path> candidates;
  auto relative = safe_relative_path(file.relative_path);
  if (relative) candidates.push_back(job_dir / kSourcesDirName / *relative);
  if (document.files.size() <= 1) {
    candidates.push_back(job_dir / (file.format == "markdown" ? "source.md" : "source.txt"));
    if (relative) candidates.push_back(job_dir / *relative);
  }
  for (const fs::path& path : candidates) {
    if (auto text = read_json_text(path)) return *std::move(text);
  }
  return {};
}

ExportJobFileResult result_of(const VelmoraJobSummary& summary, std::string_view target_path, ExportKind kind,
                              std::size_t bytes) {
  ExportJobFileResult r;
  r.job = summary;
  r.target_path = std::string(target_path);
  r.kind = std::string(export_kind_name(kind));
  r.bytes_written = bytes;
  r.files_written = 1;
  r.message = "导出完成。";
  return r;
}

}  // namespace

std::expected<ExportKind, std::string> parse_export_kind(std::string_view text) {
  if (text == "bilingual") return ExportKind::Bilingual;
  if (text == "translation") return ExportKind::Translation;
  return std::unexpected(std::string("导出类型必须是 translation 或 bilingual。"));
}

std::string_view export_kind_name(ExportKind kind) {
  return kind == ExportKind::Bilingual ? "bilingual" : "translation";
}

std::expected<void, std::string> check_file_exportable(std::span<const Segment> segments) {
  return check_exportable(
      segments, [](const Segment& s) { return !unicode::is_blank(s.source_text) && s.status != kStatusSkipped; },
      "当前文件没有可导出的译文。", "当前文件还没有完成翻译，不能导出。", "当前文件存在空译文，不能导出。");
}

std::expected<void, std::string> check_translation_file_exportable(std::span<const TranslationSegment> segments) {
  return check_exportable(
      segments, [](const TranslationSegment& s) { return s.status != kStatusSkipped; },
      "当前译文文件没有可导出的译文。", "当前译文文件还没有完成翻译，不能导出。", "当前译文文件存在空译文，不能导出。");
}

namespace {

std::string style_text(const VelmoraBlock& block, std::string_view key) {
  if (!block.style || !(*block.style)->is_object()) return {};
  const json::Object& object = (*block.style)->as_object();
  auto it = object.find(key);
  if (it == object.end() || !it->second.is_string()) return {};
  return it->second.as_string();
}

// `first` before the first line of `text`, `rest` before each later one. With `strip_own`, a
// later line that is already indented (an old indented paragraph's source standing in for its
// translation) gives up as much of its own indentation as `rest` adds, so it is not indented
// twice; otherwise a line keeps its own indentation, which kept it from starting a block.
std::string prefix_lines(std::string_view text, std::string_view first, std::string_view rest, bool strip_own = false) {
  std::string out(first);
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (pos > 0) {
      std::size_t own = 0;
      while (strip_own && own < line.size() && own < rest.size() && (line[own] == ' ' || line[own] == '\t')) ++own;
      line.remove_prefix(own);
      // A line of "=" stood lazily in its quote or item: prefixed, it would underline a heading.
      const std::string_view bare = unicode::trim(line);
      if (strip_own || bare.empty() || bare.find_first_not_of('=') != std::string_view::npos) out += rest;
    }
    out += line;
    pos = end;
  }
  return out;
}

}  // namespace

std::string style_marker(const VelmoraBlock& block) { return style_text(block, "marker"); }

std::vector<std::string> segment_output_texts(std::span<const Segment> segments) {
  std::vector<std::string> out;
  for (const Segment& s : segments) {
    if (s.translated_text && !unicode::is_blank(*s.translated_text)) {
      out.emplace_back(unicode::trim(*s.translated_text));
    } else {
      out.emplace_back(unicode::trim(s.source_text));
    }
  }
  return out;
}

namespace {

bool has_style_key(const VelmoraBlock& block, std::string_view key) {
  return block.style && (*block.style)->is_object() && (*block.style)->as_object().contains(key);
}

// A translated cell stays one cell: on one line, its pipes escaped.
std::string as_cell(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    if (c == '|' && (i == 0 || text[i - 1] != '\\')) out += '\\';
    out += c;
  }
  return out;
}

// The segments from `next` that make up `cell` in order, with only white space around and
// between them (a long cell is cut into several): how many, or 0.
std::size_t segments_of_cell(std::string_view cell, std::span<const Segment> list, std::size_t next) {
  std::size_t cursor = 0;
  for (std::size_t i = next; i < list.size(); ++i) {
    const std::string_view source = unicode::trim(list[i].source_text);
    const std::size_t at = source.empty() ? std::string_view::npos : cell.find(source, cursor);
    if (at == std::string_view::npos || !unicode::is_blank(cell.substr(cursor, at - cursor))) return 0;
    cursor = at + source.size();
    if (unicode::is_blank(cell.substr(cursor))) return i + 1 - next;
  }
  return 0;
}

// Each cell's translation, in the row's cell order: a cell takes the next segments when they
// are its text (the cells a row sends have changed over time: a record of old may hold a
// segment for a "-" cell), joined as the cell's source had them, else none and it keeps its
// source.
std::vector<std::optional<std::string>> cell_texts(std::string_view row, std::span<const Segment> list,
                                                   std::span<const std::string> texts) {
  std::vector<std::optional<std::string>> out;
  std::size_t next = 0;
  for (const TableCell& cell : table_row_cells(row)) {
    const std::string_view source = row.substr(cell.begin, cell.end - cell.begin);
    const std::size_t n = source.empty() ? 0 : segments_of_cell(source, list, next);
    if (n == 1) {
      out.emplace_back(texts[next]);
    } else if (n > 1) {
      out.emplace_back(join_segment_texts(source, list.subspan(next, n), texts.subspan(next, n),
                                          joins_without_space(list[next].target_lang) ? "" : " "));
    } else {
      out.emplace_back();
    }
    next += n;
  }
  return out;
}

// The row's source with each cell that has a translation replaced by it; pipes and padding
// stay as they were.
std::string render_table_row(std::string_view row, std::span<const std::optional<std::string>> texts) {
  std::string out;
  std::size_t copied = 0;
  const std::vector<TableCell> cells = table_row_cells(row);
  for (std::size_t i = 0; i < cells.size() && i < texts.size(); ++i) {
    if (!texts[i]) continue;
    out.append(row.substr(copied, cells[i].begin - copied));
    out += as_cell(*texts[i]);
    copied = cells[i].end;
  }
  out.append(row.substr(copied));
  return out;
}

std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// What stands before the later lines of the containers whose marks open a first line: the quote
// signs stay, a list marker becomes spaces.
std::string continuation_of(std::string_view first) {
  std::string out(first);
  for (char& c : out) {
    if (c != '>' && c != '\t') c = ' ';
  }
  return out;
}

// Where a block stands: its containers' marks before its first line and before its later ones.
// A list item's own marker belongs to the first; its content column to the later lines.
struct Frame {
  std::string first;
  std::string rest;
};

Frame frame_of(const VelmoraBlock& block) {
  const bool contained = has_style_key(block, "prefix");
  const std::string prefix = style_text(block, "prefix");
  if (block.type == "list_item") {
    // A nested item keeps its depth, and its wrapped lines stay inside it.
    const std::string first = contained ? prefix : style_text(block, "indent");
    const std::string rest = contained ? style_text(block, "continuation") : first;
    const std::string marker = style_marker(block);
    // The spaces after the marker set the column of the item's content, which later lines
    // (and the blocks nested in it) follow.
    std::string spacing = style_text(block, "spacing");
    if (spacing.empty()) spacing = " ";
    const std::string task = style_text(block, "task");  // a task list's box, before the text
    return {first + marker + spacing + (task.empty() ? "" : task + " "),
            rest + std::string(marker.size() + spacing.size(), ' ')};
  }
  if (contained) {
    return {prefix, has_style_key(block, "continuation") ? style_text(block, "continuation") : continuation_of(prefix)};
  }
  if (block.type == "blockquote") return {"> ", "> "};
  if (block.type == "paragraph") {
    // An indented paragraph of old (a list item's second paragraph) keeps its indentation.
    const std::string_view source = block.source_text;
    const std::string indent(source.substr(0, std::min(source.find_first_not_of(" \t"), source.size())));
    return {indent, indent};
  }
  return {};
}

// A block's translation in its containers. With `under_original` its first line is a later line
// of them: the block's original stands above it there.
std::string render_markdown_translated(const VelmoraBlock& block, std::string_view text, bool under_original) {
  Frame frame = frame_of(block);
  if (under_original) frame.first = frame.rest;
  if (block.type == "heading") {
    if (const std::string underline = style_text(block, "setext"); !underline.empty()) {
      return prefix_lines(text, frame.first, frame.rest) + "\n" + frame.rest + underline;
    }
    return frame.first + style_marker(block) + " " + one_line(text);
  }
  if (block.type == "list_item" || block.type == "blockquote") return prefix_lines(text, frame.first, frame.rest);
  if (block.type == "table_row") return frame.first + std::string(text);
  if (block.type == "paragraph") {
    if (style_text(block, "markdownKind") == "footnote") {
      return prefix_lines(text, frame.first + style_marker(block) + " ", frame.rest + "    ", /*strip_own=*/true);
    }
    if (has_style_key(block, "prefix")) return prefix_lines(text, frame.first, frame.rest);
    if (!frame.first.empty()) return prefix_lines(text, frame.first, frame.rest, /*strip_own=*/true);
  }
  return std::string(text);
}

// Bilingual, the original is a quote inside the block's own containers (inside a list item, right
// after its marker), then a blank line of those containers, then the translation in them: the
// file keeps the source's structure with each original in its place.
std::string render_markdown_bilingual(const VelmoraBlock& block, std::string_view text) {
  const Frame frame = frame_of(block);
  // A footnote's original stands inside its definition, under the translation: above it, it
  // would stand after the definition before and away from the text it quotes.
  if (block.type == "paragraph" && style_text(block, "markdownKind") == "footnote") {
    const std::string inside = style_text(block, "continuation") + "    ";
    // On the next line at the definition's content column: a quote inside it where footnotes
    // are read, the paragraph's next line where they are not.
    return render_markdown_translated(block, text, /*under_original=*/false) + "\n" +
           prefix_lines(block.source_text, inside + "> Original: ", inside + "> ", /*strip_own=*/true);
  }
  // A task item's box opens its first line: the original follows the translation in the item.
  if (block.type == "list_item" && has_style_key(block, "task")) {
    std::string out = render_markdown_translated(block, text, /*under_original=*/false);
    out.append("\n").append(unicode::trim_end(frame.rest)).append("\n");
    return out + prefix_lines(block.source_text, frame.rest + "> Original: ", frame.rest + "> ");
  }
  std::string out = prefix_lines(block.source_text, frame.first + "> Original: ", frame.rest + "> ");
  out += "\n";
  out.append(unicode::trim_end(frame.rest));
  out += "\n";
  return out + render_markdown_translated(block, text, /*under_original=*/true);
}

}  // namespace

// Inside quotes and list items a block's "prefix" stands before its first line and its
// "continuation" before the later ones, so the translation sits in the same containers.
// A plain paragraph's translation keeps the indentation of its first line, which its text lost
// to the trim (the later lines keep theirs).
std::string render_translated_block(const VelmoraBlock& block, std::string_view text, std::string_view format) {
  if (format != "markdown") return style_text(block, "indent").append(text);
  return render_markdown_translated(block, text, /*under_original=*/false);
}

std::string render_export_block(const VelmoraBlock& block, const BlockSegments& groups, ExportKind kind,
                                std::string_view format) {
  if (!block.should_translate) return block.source_text;
  std::string text;
  auto group = groups.find(block.id);
  // A block that sent nothing (a version line, a code span alone) is written once, as read: an
  // original beside it would repeat it.
  if (group == groups.end() || group->second.empty()) kind = ExportKind::Translation;
  if (group != groups.end() && !group->second.empty()) {
    const std::vector<Segment>& list = group->second;
    std::vector<std::string> texts = segment_output_texts(list);
    if (block.type == "table_row" && format == "markdown") {
      // Bilingual, a cell holds its translation and, under it, its source: the table stays one.
      std::vector<std::optional<std::string>> cells = cell_texts(block.source_text, list, texts);
      if (kind == ExportKind::Bilingual) {
        const std::vector<TableCell> spans = table_row_cells(block.source_text);
        for (std::size_t i = 0; i < cells.size(); ++i) {
          const std::string_view source =
              std::string_view(block.source_text).substr(spans[i].begin, spans[i].end - spans[i].begin);
          if (cells[i] && *cells[i] != source) *cells[i] += "<br>" + std::string(source);
        }
        return render_translated_block(block, render_table_row(block.source_text, cells), format);
      }
      text = render_table_row(block.source_text, cells);
    } else {
      text =
          join_segment_texts(block.source_text, list, texts, joins_without_space(list.front().target_lang) ? "" : " ");
    }
  }
  // Standing in for its translation, the source loses the indentation its frame puts back: an
  // indented paragraph of one code span, indented twice, became code.
  if (text.empty() || unicode::is_blank(text)) {
    text = format == "markdown" ? unicode::trim_start(block.source_text) : std::string_view(block.source_text);
  }
  if (kind == ExportKind::Translation) return render_translated_block(block, text, format);
  if (format == "markdown") return render_markdown_bilingual(block, text);
  // The original keeps its first line's indentation, as the translation does.
  return "Original:\n" + style_text(block, "indent") + block.source_text + "\n\nChinese:\n" +
         render_translated_block(block, text, format);
}

namespace {

// A Markdown file keeps the source's lines: blocks that stood on adjacent lines stay adjacent (a
// quote's fence, a table's rows, a paragraph under its heading), and each run of blank lines gives
// one, written with its quote marks (">") inside a quote. Only line feeds are trimmed at the ends:
// an empty item's "- " keeps its space, a file opened by indented code its indentation.
std::string render_markdown(std::span<const VelmoraBlock> blocks, const BlockSegments& groups, ExportKind kind) {
  std::string out;
  bool blank_before = false;
  // Bilingual, a quote's blank line is written with its marks only when the next block stays in
  // that quote: a block after it outside, opened by its original's "> ", would join the quote.
  std::string held_marks;
  for (const VelmoraBlock& block : blocks) {
    const std::string rendered = render_export_block(block, groups, kind, "markdown");
    std::string_view stripped = strip_newlines(rendered);
    if (unicode::is_blank(stripped)) {
      const std::string marks = style_text(block, "prefix");
      if (marks.empty() || block.type != "metadata") {
        // A blank line without marks ends the quote: no block can join it, its marks stay.
        if (!held_marks.empty()) {
          out += blank_before ? "\n\n" : "\n";
          out += held_marks;
          held_marks.clear();
        }
        blank_before = !out.empty();
        continue;
      }
      if (kind == ExportKind::Bilingual && !out.empty()) {
        held_marks = marks;  // the last one's: the quotes the next block may stay in
        continue;
      }
      if (!out.empty()) out += blank_before ? "\n\n" : "\n";
      out += marks;
      blank_before = false;
      continue;
    }
    if (!held_marks.empty()) {
      const std::string opens = block.should_translate ? frame_of(block).first : std::string(stripped);
      // An unmarked blank line before the quote's own ended the quotes before: it stays.
      out += blank_before ? "\n\n" : "\n";
      if (opens.starts_with(held_marks)) out += held_marks;
      out += "\n";
      out += stripped;
      held_marks.clear();
      blank_before = false;
      continue;
    }
    if (!out.empty()) out += blank_before ? "\n\n" : "\n";
    out += stripped;
    blank_before = false;
  }
  if (!held_marks.empty()) out += "\n" + held_marks;  // the quote ends the file
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

}  // namespace

namespace {

// One line of the source with its own line end ("\r\n", "\n", "\r", or none for a last line
// without one). A text without line feeds ends its lines at carriage returns, as the import read it.
struct SourceLine {
  std::string_view text;
  std::string_view end;
};

std::vector<SourceLine> lines_with_ends(std::string_view text) {
  const bool cr_only = text.find('\n') == std::string_view::npos;
  const char end = cr_only ? '\r' : '\n';
  std::vector<SourceLine> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t at = text.find(end, start);
    if (at == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    const std::size_t content_end = !cr_only && at > start && text[at - 1] == '\r' ? at - 1 : at;
    lines.push_back({text.substr(start, content_end - start), text.substr(content_end, at + 1 - content_end)});
    start = at + 1;
  }
  return lines;
}

// The line end most of the file's lines have; a line feed when none has one.
std::string_view usual_line_end(std::span<const SourceLine> lines) {
  std::size_t crlf = 0, lf = 0, cr = 0;
  for (const SourceLine& line : lines) {
    crlf += line.end == "\r\n";
    lf += line.end == "\n";
    cr += line.end == "\r";
  }
  if (crlf > lf && crlf >= cr) return "\r\n";
  if (cr > lf && cr > crlf) return "\r";
  return "\n";
}

// A line as the layout is matched: without the spaces, tabs and quote marks that the export's
// own layout places differently from the source (indentation, marker spacing, lazy lines).
std::string line_key(std::string_view line) {
  std::string key;
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '>') key += c;
  }
  if (unicode::is_blank(key)) key.clear();
  return key;
}

// Whether the source line `source` is the rendered line `rendered`: equal keys, or a heading's
// closing hashes more in the source.
bool same_line(std::string_view source, std::string_view rendered) {
  const std::string s = line_key(source), r = line_key(rendered);
  if (s == r) return true;
  return s.starts_with(r) && s.find_first_not_of('#', r.size()) == std::string::npos && r.starts_with('#');
}

std::vector<std::string_view> split_on_line_feeds(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    out.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) return out;
    start = lf + 1;
  }
}

// Where the block rendered as `rendered` stands in the source, from line `from` on, past lines
// that hold nothing but white space and quote marks (blank lines between blocks).
std::optional<std::size_t> find_rendered_lines(std::span<const SourceLine> lines, std::size_t from,
                                               std::span<const std::string_view> rendered) {
  for (std::size_t j = from; j + rendered.size() <= lines.size(); ++j) {
    bool fits = true;
    for (std::size_t i = 0; i < rendered.size() && fits; ++i) fits = same_line(lines[j + i].text, rendered[i]);
    if (fits) return j;
    if (!line_key(lines[j].text).empty()) return std::nullopt;
  }
  return std::nullopt;
}

void append_with_line_ends(std::string& out, std::string_view text, std::string_view line_end) {
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.append(text.substr(start));
      return;
    }
    out.append(text.substr(start, lf - start));
    out.append(line_end);
    start = lf + 1;
  }
}

// The translation's lines with the marks before them as the source wrote them (tabs, the
// spaces after a marker, indentation), where the source's marks on that line are the rendering's
// but for white space; other lines (lazy ones, lines the translation adds) keep the rendering's.
std::string with_source_prefixes(const VelmoraBlock& block, std::string_view format,
                                 std::span<const std::string_view> rendered, std::span<const SourceLine> source,
                                 std::string_view translated) {
  if (block.type == "table_row" || !block.should_translate) return std::string(translated);
  // Where the text begins on a first and a later line of this block's rendering.
  const std::string probe = render_translated_block(block, "\x01\n\x02", format);
  const std::size_t first_at = probe.find('\x01');
  const std::size_t second_line = probe.find('\n');
  const std::size_t rest_at = probe.find('\x02');
  if (first_at == std::string::npos || rest_at == std::string::npos || second_line > rest_at) {
    return std::string(translated);
  }
  const std::size_t frame_size[2] = {first_at, rest_at - second_line - 1};
  std::vector<std::string_view> out_lines = split_on_line_feeds(translated);
  std::string out;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    if (i) out += '\n';
    std::string_view line = out_lines[i];
    const std::size_t frame = frame_size[i == 0 ? 0 : 1];
    if (i < rendered.size() && i < source.size() && rendered[i].size() > frame && line.size() >= frame &&
        line.substr(0, frame) == rendered[i].substr(0, frame)) {
      const std::string_view text = rendered[i].substr(frame);
      const std::size_t pos = source[i].text.rfind(text);
      if (pos != std::string_view::npos && line_key(source[i].text.substr(0, pos)) == line_key(line.substr(0, frame))) {
        out.append(source[i].text.substr(0, pos));
        out.append(line.substr(frame));
        continue;
      }
    }
    out.append(line);
  }
  return out;
}

BlockSegments identity_groups(const BlockSegments& groups) {
  BlockSegments identity = groups;
  for (auto& [id, list] : identity) {
    for (Segment& s : list) s.translated_text = s.source_text;
  }
  return identity;
}

// The translation alone laid out as the source: each block found at its lines of the source
// (by its rendering with every text as its source); a block whose translation renders as that
// rendering keeps those lines as they were read, byte for byte, and one that changed is
// written as rendered, with the file's line ends. Blank lines between blocks, a final line end
// and what the reading left out of blocks' texts (spaces, tabs, lazy lines' marks) stay the
// source's. None when a block is not found there (a source edited since).
std::optional<std::string> render_in_source_layout(std::span<const VelmoraBlock> blocks, const BlockSegments& groups,
                                                   std::string_view format, std::span<const SourceLine> lines,
                                                   std::string_view line_end) {
  const BlockSegments identity = identity_groups(groups);
  std::string out;
  std::size_t next = 0;
  auto copy_lines = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out.append(lines[k].text).append(lines[k].end);
  };
  for (const VelmoraBlock& block : blocks) {
    const std::string as_read = render_export_block(block, identity, ExportKind::Translation, format);
    const std::string_view read_lines = strip_newlines(as_read);
    const std::string translated = render_export_block(block, groups, ExportKind::Translation, format);
    const std::string_view translated_lines = strip_newlines(translated);
    if (unicode::is_blank(read_lines)) {
      if (!unicode::is_blank(translated_lines)) return std::nullopt;
      continue;
    }
    const std::vector<std::string_view> rendered = split_on_line_feeds(read_lines);
    const std::optional<std::size_t> at = find_rendered_lines(lines, next, rendered);
    if (!at) return std::nullopt;
    copy_lines(next, *at);
    next = *at + rendered.size();
    if (translated_lines == read_lines) {
      copy_lines(*at, next);
    } else {
      const std::string laid_out =
          with_source_prefixes(block, format, rendered, lines.subspan(*at, rendered.size()), translated_lines);
      append_with_line_ends(out, laid_out, line_end);
      out.append(lines[next - 1].end);
    }
  }
  for (std::size_t k = next; k < lines.size(); ++k) {
    if (!line_key(lines[k].text).empty()) return std::nullopt;
  }
  copy_lines(next, lines.size());
  return out;
}

}  // namespace

std::string render_export_text(std::span<const VelmoraBlock> blocks, std::span<const Segment> segments, ExportKind kind,
                               std::string_view format, std::string_view source) {
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());
  const std::vector<SourceLine> lines = lines_with_ends(source);
  const std::string_view line_end = usual_line_end(lines);
  if (kind == ExportKind::Translation) {
    const BlockSegments groups = group_segments_by_block(segments);
    if (auto laid_out = render_in_source_layout(blocks, groups, format, lines, line_end)) return *std::move(laid_out);
  }
  // Bilingual, or a source that no longer holds the blocks: the export's own layout, in the
  // file's line ends, ended like the file.
  std::string out;
  append_with_line_ends(out, render_export_text(blocks, segments, kind, format), line_end);
  if (!out.empty() && !lines.empty()) out.append(lines.back().end);
  return out;
}

std::string render_export_text(std::span<const VelmoraBlock> blocks, std::span<const Segment> segments, ExportKind kind,
                               std::string_view format) {
  const BlockSegments groups = group_segments_by_block(segments);
  if (format == "markdown") return render_markdown(blocks, groups, kind);
  // A block that stood right under the one before (a rule under its title) stays on the next line.
  std::vector<std::pair<std::string, bool>> renderings;
  for (const VelmoraBlock& block : blocks) {
    std::string rendered = render_export_block(block, groups, kind, format);
    const bool blank = unicode::is_blank(rendered);
    if (blank && (renderings.empty() || unicode::is_blank(renderings.back().first))) continue;
    renderings.emplace_back(std::move(rendered), has_style_key(block, "attached"));
  }
  while (!renderings.empty() && unicode::is_blank(renderings.back().first)) renderings.pop_back();
  std::string out;
  for (std::size_t i = 0; i < renderings.size(); ++i) {
    if (i) out += renderings[i].second && !unicode::is_blank(renderings[i - 1].first) ? "\n" : "\n\n";
    out += renderings[i].first;
  }
  return out;
}

namespace {

// The kind read, then the job opened; its locks are held until the export has written its
// records.
std::expected<std::pair<ExportKind, OpenedJob>, std::string> open_for_export(const fs::path& jobs_dir,
                                                                             std::string_view job_id,
                                                                             std::string_view kind_text,
                                                                             const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(ExportKind kind, parse_export_kind(kind_text));
  VELMORA_TRY_ASSIGN(OpenedJob job, open_job_for_change(jobs_dir, job_id, "项目不存在，无法导出。", env));
  return std::pair<ExportKind, OpenedJob>(kind, std::move(job));
}

}  // namespace

std::expected<ExportJobFileResult, std::string> export_job_file_to_path(
    const fs::path& jobs_dir, std::string_view job_id, std::string_view file_id, std::string_view kind_text,
    std::string_view target_path, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto opened, open_for_export(jobs_dir, job_id, kind_text, env));
  const ExportKind kind = opened.first;
  OpenedJob& job = opened.second;
  refresh_source_file_stats(job.document, job.segments);
  recount_job_summary(job.summary, job.segments);
  refresh_summary_source_files(job.summary, job.document);
  const std::vector<VelmoraSourceFile> files = default_source_files(job.document);
  auto file = std::find_if(files.begin(), files.end(), [&](const VelmoraSourceFile& f) { return f.id == file_id; });
  if (file == files.end()) return std::unexpected(std::string("当前文件不存在，无法导出。"));

  std::vector<VelmoraBlock> blocks = blocks_of(job.document, file->id);
  std::vector<Segment> segments;
  for (const Segment& s : job.segments) {
    if (belongs_to(s.file_id, file->id)) segments.push_back(s);
  }
  if (auto ok = check_file_exportable(segments); !ok) return std::unexpected(ok.error());
  const std::string source = cached_source_text(job.job_dir, job.document, *file);
  const std::string text = render_export_text(blocks, segments, kind, file->format, source);
  VELMORA_TRY(write_export_file(jobs_dir, target_path, text, env));

  const std::string now = env.env().unix_ms_text();
  job.summary.exported_at = now;
  job.summary.updated_at = now;
  upsert_job_summary(job.index, job.summary);
  if (auto r = write_job_index(jobs_dir, job.index, env); !r) return std::unexpected(r.error());
  return result_of(job.summary, target_path, kind, text.size());
}

std::expected<ExportJobFileResult, std::string> export_translation_file_to_path(
    const fs::path& jobs_dir, std::string_view job_id, std::string_view translation_file_id, std::string_view kind_text,
    std::string_view target_path, const StoreEnvironment& env) {
  VELMORA_TRY_ASSIGN(auto opened, open_for_export(jobs_dir, job_id, kind_text, env));
  const ExportKind kind = opened.first;
  OpenedJob& job = opened.second;
  const fs::path& job_dir = job.job_dir;

  auto translation_files = load_translation_files(job_dir, job.document, job.segments, env);
  if (!translation_files) return std::unexpected(std::move(translation_files).error());
  auto tf = std::find_if(translation_files->begin(), translation_files->end(),
                         [&](const VelmoraTranslationFile& f) { return f.id == translation_file_id; });
  if (tf == translation_files->end()) return std::unexpected(std::string("译文文件不存在，无法导出。"));
  const std::vector<VelmoraSourceFile> files = default_source_files(job.document);
  auto file =
      std::find_if(files.begin(), files.end(), [&](const VelmoraSourceFile& f) { return f.id == tf->source_file_id; });
  if (file == files.end()) return std::unexpected(std::string("当前源文件不存在，无法导出。"));

  auto translation_segments = load_translation_segments(job_dir, tf->id, env.tables);
  if (!translation_segments) return std::unexpected(std::move(translation_segments).error());
  if (auto ok = check_translation_file_exportable(*translation_segments); !ok) return std::unexpected(ok.error());

  std::vector<VelmoraBlock> blocks = blocks_of(job.document, file->id);
  std::vector<Segment> overlaid =
      overlay_translation_segments(job.segments, *translation_segments, file->id, tf->target_lang);
  const std::string source = cached_source_text(job_dir, job.document, *file);
  const std::string text = render_export_text(blocks, overlaid, kind, file->format, source);
  VELMORA_TRY(write_export_file(jobs_dir, target_path, text, env));

  const std::string stamp = env.env().unix_ms_text();
  tf->exported_at = stamp;
  tf->updated_at = stamp;
  if (auto r = write_translation_files(job_dir, *translation_files, env); !r) return std::unexpected(r.error());
  job.summary.exported_at = stamp;
  job.summary.updated_at = env.env().unix_ms_text();
  upsert_job_summary(job.index, job.summary);
  if (auto r = write_job_index(jobs_dir, job.index, env); !r) return std::unexpected(r.error());
  return result_of(job.summary, target_path, kind, text.size());
}

}  // namespace velmora::jobs
