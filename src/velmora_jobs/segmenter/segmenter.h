// segmenter.h: cutting a block's text into segments, and renumbering blocks and segments.
// Lengths are counted in Unicode scalar values; white space is Unicode White_Space.
// Both operations are pure transformations of lists owned by the caller.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velmora_jobs/records/document.h"
#include "velmora_jobs/records/segment.h"

namespace velmora::jobs {

inline constexpr std::size_t MAX_SEGMENT_CHARS = 1800;

// The languages every new segment starts with.
inline constexpr std::string_view kDefaultSourceLang = "en";
inline constexpr std::string_view kDefaultTargetLang = "zh-CN";

// True for the eight cut points: ! . ; ? and their full-width forms, and the ideographic full stop.
bool is_sentence_end(char32_t c);

// Appends at least one segment for `text`: the whole trimmed text when it holds at most 1800
// characters, otherwise sentence pieces packed greedily into chunks of at most 1800 counted as
// sent (line breaks and indentation included). A sentence ends after . ! ? (with the quotes or
// brackets closing it) before white space and a word that is not lower-case, never inside a code
// span nor after an abbreviation, an initial or a section number ("Dr.", "P.", "3.1.6."), and
// after 。！？ always. A sentence longer than the limit is cut after a clause mark followed by
// white space (, ; : … —; ，、：； need none), else between words (not after a section or list
// number such as "12." or "4.1."), else at the limit. Every
// segment is a trimmed slice of `text`. Ids "<block id>-segment-<k>", `order` from `next_order`,
// which is raised by one per segment. Never fails.
void split_long_text(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                     std::uint64_t block_order, std::string_view text, std::uint64_t& next_order);

// The same for a Markdown block, whose line breaks and inline HTML the reader sees: a tag with
// attributes (or a comment), a backslash line break and a line feed after two spaces stay
// between segments, so no attribute is sent and each line the break ends stays a line of its
// own; the stretches between them are cut as above, those of nothing to translate
// (is_literal_only) sending nothing. At least one segment.
void split_markdown_text(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                         std::uint64_t block_order, std::string_view text, std::uint64_t& next_order);

// As split_long_text, numbering the block's segments from `k` (a block sending several texts,
// as a table row its cells); returns the number after the last one given.
std::uint64_t append_chunks(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                            std::uint64_t block_order, std::string_view text, std::uint64_t k,
                            std::uint64_t& next_order);

// Appends one segment holding the whole trimmed `text`, whatever its length: the k-th segment
// of its block (id "<block id>-segment-<k>"), `order` from `next_order`, which is raised by one.
void append_whole_segment(std::vector<Segment>& segments, std::string_view block_id, std::string_view kind,
                          std::uint64_t block_order, std::string_view text, std::uint64_t k, std::uint64_t& next_order);

// Gives the blocks consecutive orders (and paths "blocks.<order>") from `next_block_order`, then
// sorts the segments stably by their old (blockOrder or 0, order) and numbers them from
// `next_segment_order`, each taking its block's new order as blockOrder (none when no block has
// its blockId). Leaves both counters one past the last number given.
void renumber_blocks(std::vector<VelmoraBlock>& blocks, std::vector<Segment>& segments, std::uint64_t& next_block_order,
                     std::uint64_t& next_segment_order);

}  // namespace velmora::jobs
