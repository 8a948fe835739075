// source_format.h: the three document formats, judged from a file name, and the parsing of a
// text document into blocks and segments (plain text here, Markdown through block_splitter.h).
// Everything here is pure: no file is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::jobs {

enum class SourceFormat : std::uint8_t { Txt, Markdown, Pdf };

inline constexpr std::string_view kUnsupportedFormatMessage = "当前只支持导入 .txt、.md、.markdown、.pdf 文件。";

// "txt", "markdown" or "pdf": what the records store.
std::string_view source_format_text(SourceFormat format);

// From the extension of the path's last component (ASCII case ignored): txt; md, markdown; pdf.
// Anything else, no extension, or one that is not UTF-8: kUnsupportedFormatMessage.
[[nodiscard]] std::expected<SourceFormat, std::string> source_format_from_path(const std::filesystem::path& path);

// The blocks and segments of one text, in document order.
struct ParsedSource {
  std::vector<VelmoraBlock> blocks;
  std::vector<Segment> segments;
};

// A translatable, pending block with path "blocks.<order>" and no file id.
VelmoraBlock new_block(std::string_view id, std::string_view type, std::string_view source_text, std::uint64_t order,
                       std::optional<json::SharedValue> style);

// Block ids "<prefix>-block-<n>", written one after another into one reused buffer.
class BlockIdBuffer {
 public:
  explicit BlockIdBuffer(std::string_view prefix);
  // The id of block `n`; valid until the next call.
  std::string_view id(std::uint64_t n);

 private:
  std::string text_;
  std::size_t stem_ = 0;
};

// The most segments one import takes. Each segment costs about 2 KB while a job is loaded and
// 0.7 KB in the answer to the front end, which shows every segment at once: a 5 MB text of
// 1.2 million tiny paragraphs would need gigabytes and an answer of 800 MB. Prose, whose
// paragraphs run to hundreds of bytes, stays far below the limit at 5 MB; at the limit a job
// loads in well under a second and answers about 35 MB.
inline constexpr std::size_t kMaxImportSegments = 50'000;
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
inline constexpr std::string_view kTooManySegmentsMessage =
    "文件超过 50000 个文本段落，无法导入。请拆分成几个较小的文件后再导入。";

// Plain text: one paragraph block per run of non-blank lines, a rule line ("-----") a skipped
// block between them; Markdown: parse_markdown_blocks. A leading byte-order mark is not read,
// and a text without line feeds ends its lines at carriage returns.
// Block ids "<prefix>-block-<n>". Fails for SourceFormat::Pdf, which never comes this way, and
// with kTooManySegmentsMessage as soon as the text gives more than `max_segments` segments
// (counted first where that is cheap, so such a text is refused before it is built).
[[nodiscard]]
std::expected<ParsedSource, std::string> parse_source(SourceFormat format, std::string_view id_prefix,
                                                      std::string_view text,
                                                      std::size_t max_segments = kMaxImportSegments);

// Sets `fileId` on every block and segment, replacing what was there.
void assign_file_id(std::vector<VelmoraBlock>& blocks, std::vector<Segment>& segments, std::string_view file_id);

// The text's lines: split at line feeds, a carriage return before a line feed dropped, no empty
// line after a final line feed. Views into `text`.
std::vector<std::string_view> split_source_lines(std::string_view text);

// The same lines, handed one by one to `visit` without building the list.
template <class Visit>
void for_each_source_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      visit(text.substr(start));
      return;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    start = lf + 1;
  }
}

}  // namespace velmora::jobs
