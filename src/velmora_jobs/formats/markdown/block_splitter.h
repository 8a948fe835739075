// block_splitter.h: a line-based Markdown reader that turns a text into blocks and segments.
// It knows fenced code, ATX headings, list items (with their wrapped lines, indented or lazy,
// and nested items by their indentation), one-line quotes, bare URL lines, link reference
// definitions, HTML comments (one block from "<!--" to the line holding "-->"), thematic breaks
// and blank lines; everything else is paragraph text. Code, URL, link definition, comment, break
// and blank blocks are kept verbatim for export but are skipped (no segment): translated, a link
// or a comment breaks. Each block's `style` keeps the syntax it came with (a nested item also its
// "indent"). Never fails.
#pragma once

#include <optional>
#include <string_view>

#include "velmora_jobs/formats/source_format.h"

namespace velmora::jobs {

// Block ids "<prefix>-block-<n>", n counting every block (skipped ones too) from 1.
[[nodiscard]] ParsedSource parse_markdown_blocks(std::string_view id_prefix, std::string_view text);
// The same; none as soon as more than `max_segments` segments (or twice as many blocks) are
// made, without reading the rest.
[[nodiscard]] std::optional<ParsedSource> parse_markdown_blocks_within(std::string_view id_prefix,
                                                                       std::string_view text,
                                                                       std::size_t max_segments);

}  // namespace velmora::jobs
