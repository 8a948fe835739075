#include "velmora_jobs/formats/source_format.h"

#include <algorithm>
#include <charconv>

#include "platform/huge_pages.h"
#include "platform/unicode.h"
#include "velmora_jobs/formats/markdown/block_splitter.h"
#include "velmora_jobs/formats/sent_text.h"
#include "velmora_jobs/records/status_words.h"
#include "velmora_jobs/segmenter/segmenter.h"

namespace velmora::jobs {

std::string_view source_format_text(SourceFormat format) {
  switch (format) {
    case SourceFormat::Txt: return "txt";
    case SourceFormat::Markdown: return "markdown";
    case SourceFormat::Pdf: return "pdf";
  }
  return "txt";
}

std::expected<SourceFormat, std::string> source_format_from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  std::string extension;
  std::size_t dot = name.rfind('.');
  // A name whose only dot opens it (".md") has no extension.
  if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  if (!unicode::is_valid_utf8(extension)) extension.clear();
  extension = unicode::ascii_lower(extension);
  if (extension == "txt") return SourceFormat::Txt;
  if (extension == "md" || extension == "markdown") return SourceFormat::Markdown;
  if (extension == "pdf") return SourceFormat::Pdf;
  return std::unexpected(std::string(kUnsupportedFormatMessage));
}

VelmoraBlock new_block(std::string_view id, std::string_view type, std::string_view source_text, std::uint64_t order,
                       std::optional<json::SharedValue> style) {
  VelmoraBlock block;
  block.id = std::string(id);
  block.type = std::string(type);
  block.source_text = std::string(source_text);
  block.should_translate = true;
  block.order = order;
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, order);
  block.path.emplace("blocks.").append(digits, end);
  if (style && !(*style)->is_null()) block.style = std::move(style);
  block.status = std::string(kStatusPending);
  return block;
}

BlockIdBuffer::BlockIdBuffer(std::string_view prefix) : text_(prefix) {
  text_ += "-block-";
  stem_ = text_.size();
}

std::string_view BlockIdBuffer::id(std::uint64_t n) {
  text_.resize(stem_ + 20);
  auto [end, ec] = std::to_chars(text_.data() + stem_, text_.data() + text_.size(), n);
  text_.resize(static_cast<std::size_t>(end - text_.data()));
  return text_;
}

std::vector<std::string_view> split_source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_source_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

namespace {

// The trim takes a paragraph's first-line indentation (spaces, tabs, ideographic spaces) off its
// text while the later lines keep theirs: the style keeps it for the export.
std::optional<json::SharedValue> indent_style(std::string_view run) {
  std::size_t end = 0;
  while (true) {
    if (end < run.size() && (run[end] == ' ' || run[end] == '\t')) {
      ++end;
    } else if (run.substr(end).starts_with("\u3000")) {
      end += 3;
    } else {
      break;
    }
  }
  if (end == 0) return std::nullopt;
  json::Object style;
  style.emplace("indent", json::Value(run.substr(0, end)));
  return json::SharedValue(json::Value(std::move(style)));
}

// A line of nothing to translate: a rule or separator ("-----", "*  *  *", the " ." of a
// Debian copyright file), a version or date line of a changelog ("=== 0.2.6",
// "1.9.0 -- 2022-06-27"). It is kept as read and not sent, apart from the text around it.
bool is_kept_line(std::string_view line) { return is_punctuation_only(line) || is_literal_only(line); }

std::optional<json::SharedValue> plain_style(std::optional<json::SharedValue> indent, bool attached,
                                             bool rule = false) {
  if (!attached && !rule) return indent;
  json::Object style;
  if (indent) style = (*indent)->as_object();
  if (rule) style.emplace("plainKind", json::Value("rule"));
  // No blank line stood between it and the block before: the export keeps them on adjacent lines.
  if (attached) style.emplace("attached", json::Value(true));
  return json::SharedValue(json::Value(std::move(style)));
}

// Paragraphs are runs of non-blank lines between blank and rule lines; each gives at least one
// segment. Counted first so that the lists are reserved once: grown instead, they would copy
// the records and touch fresh pages at every doubling.
std::size_t count_paragraphs(std::string_view text) {
  std::size_t paragraphs = 0;
  bool previous_blank = true;
  for_each_source_line(text, [&](std::string_view line) {
    const bool blank = unicode::is_blank(line) || is_kept_line(line);
    if (previous_blank && !blank) ++paragraphs;
    previous_blank = blank;
  });
  return paragraphs;
}

// Plain text, line by line: a run of lines is one paragraph, a kept line a skipped block of its
// own, a blank line ends the run.
class PlainSplitter {
 public:
  PlainSplitter(std::string_view id_prefix, std::size_t paragraphs) : ids_(id_prefix) {
    huge_pages::reserve(out_.blocks, paragraphs);
    huge_pages::reserve(out_.segments, paragraphs);
  }

  void line(std::string_view line) {
    if (unicode::is_blank(line)) {
      close_run();
      after_text_ = false;
      return;
    }
    if (is_kept_line(line)) {
      close_run();
      push_rule(line);
      after_text_ = true;
      return;
    }
    if (in_run_) {
      run_ += '\n';
    } else {
      run_attached_ = after_text_;
    }
    run_ += line;
    in_run_ = true;
    after_text_ = true;
  }

  ParsedSource finish() {
    close_run();
    return std::move(out_);
  }

 private:
  void close_run() {
    if (!in_run_) return;
    std::string_view paragraph = unicode::trim(run_);
    std::string_view id = ids_.id(block_number_);
    out_.blocks.push_back(
        new_block(id, "paragraph", paragraph, block_number_, plain_style(indent_style(run_), run_attached_)));
    split_long_text(out_.segments, id, "paragraph", block_number_, paragraph, segment_counter_);
    ++block_number_;
    run_.clear();
    in_run_ = false;
  }

  void push_rule(std::string_view line) {
    VelmoraBlock rule = new_block(ids_.id(block_number_), "metadata", unicode::trim_end(line), block_number_,
                                  plain_style(std::nullopt, after_text_, /*rule=*/true));
    rule.status = std::string(kStatusSkipped);
    rule.should_translate = false;
    out_.blocks.push_back(std::move(rule));
    ++block_number_;
  }

  ParsedSource out_;
  BlockIdBuffer ids_;
  std::uint64_t block_number_ = 1;
  std::uint64_t segment_counter_ = 1;
  std::string run_;
  bool in_run_ = false;
  bool run_attached_ = false;  // the run follows a rule line directly
  bool after_text_ = false;    // the line before was text or a rule
};

std::expected<ParsedSource, std::string> parse_plain_text(std::string_view id_prefix, std::string_view text,
                                                          std::size_t max_segments) {
  const std::size_t paragraphs = count_paragraphs(text);
  if (paragraphs > max_segments) return std::unexpected(std::string(kTooManySegmentsMessage));
  PlainSplitter splitter(id_prefix, paragraphs);
  for_each_source_line(text, [&](std::string_view line) { splitter.line(line); });
  ParsedSource out = splitter.finish();
  // Long paragraphs give several segments each.
  if (out.segments.size() > max_segments) return std::unexpected(std::string(kTooManySegmentsMessage));
  return out;
}

}  // namespace

std::expected<ParsedSource, std::string> parse_source(SourceFormat format, std::string_view id_prefix,
                                                      std::string_view text, std::size_t max_segments) {
  // A byte-order mark is no text; a file of lone carriage returns (no line feed at all) ends its
  // lines with them.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string with_line_feeds;
  if (text.find('\n') == std::string_view::npos && text.find('\r') != std::string_view::npos) {
    with_line_feeds.assign(text);
    std::replace(with_line_feeds.begin(), with_line_feeds.end(), '\r', '\n');
    text = with_line_feeds;
  }
  switch (format) {
    case SourceFormat::Txt: return parse_plain_text(id_prefix, text, max_segments);
    case SourceFormat::Markdown: {
      auto parsed = parse_markdown_blocks_within(id_prefix, text, max_segments);
      if (!parsed) return std::unexpected(std::string(kTooManySegmentsMessage));
      return std::move(*parsed);
    }
    case SourceFormat::Pdf: break;
  }
  return std::unexpected(std::string("parse_source called with SourceFormat::Pdf"));
}

void assign_file_id(std::vector<VelmoraBlock>& blocks, std::vector<Segment>& segments, std::string_view file_id) {
  for (VelmoraBlock& block : blocks) block.file_id = std::string(file_id);
  for (Segment& segment : segments) segment.file_id = std::string(file_id);
}

}  // namespace velmora::jobs
