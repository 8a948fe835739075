// block_splitter.h: a Markdown reader that turns a text into blocks and segments, reading block
// structure the way CommonMark does. Quotes and list items are containers: a quote's lines, a
// list item's wrapped lines and lazy continuation lines form one paragraph, and quotes, lists,
// fences and tables nest inside them. It knows fenced and indented code, ATX and setext
// headings, thematic breaks, tables (one block per row, one segment per cell), HTML blocks of
// the seven kinds, link reference definitions (over one line or several, never inside a
// paragraph), front matter of "key: value" lines at the very start, empty list items,
// paragraphs of bare addresses, footnote definitions (each a paragraph of its own, its label
// kept out of the text) and blank lines; everything else is paragraph text (autolinks and an
// address inside a paragraph included). Tabs stop every four columns of the line. A leading
// byte-order mark is not read. Each line costs the depth of its containers, so nesting stays
// linear.
//
// Code, HTML, link definitions, front matter, table delimiter rows, breaks, empty items, address
// paragraphs and blank lines are skipped blocks (no segment) that keep their lines exactly as
// read, container prefixes included, so the export writes them back unchanged; so are a table's
// cells of nothing to translate (is_literal_only), and a heading, paragraph, item or quote of
// such a text is a block without a segment. A translatable block keeps its text
// without the container prefixes; its `style` keeps the syntax around it: "marker" (heading
// hashes, list bullet or number, ">" for a quote), "indent" (the white space before a nested
// item), "spacing" (the spaces after an item's marker, when more than one), "prefix" and
// "continuation" (what stands before its first and its later lines inside containers, such as
// "> " or "  > "), "setext" (a setext heading's underline) and "markdownKind". Never fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "velmora_jobs/formats/sent_text.h"
#include "velmora_jobs/formats/source_format.h"

namespace velmora::jobs {

// Block ids "<prefix>-block-<n>", n counting every block (skipped ones too) from 1.
[[nodiscard]] ParsedSource parse_markdown_blocks(std::string_view id_prefix, std::string_view text);
// The same; none as soon as more than `max_segments` segments (or twice as many blocks) are
// made, without reading the rest.
[[nodiscard]] std::optional<ParsedSource> parse_markdown_blocks_within(std::string_view id_prefix,
                                                                       std::string_view text, std::size_t max_segments);

// The cells of a table row (without its container prefix): the byte ranges of the cell texts,
// trimmed, in order; the outer pipes are not cells and an escaped "\|" does not split.
struct TableCell {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::vector<TableCell> table_row_cells(std::string_view row);
// Whether a cell's text is sent: it is not empty and holds prose (is_literal_only).
bool sent_cell(std::string_view row, const TableCell& cell);

}  // namespace velmora::jobs
